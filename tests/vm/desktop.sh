#!/usr/bin/env bash
# The desktop attached to the service, inside the VM of scripts/vm/run.sh: the service runs as
# systemd would start it (`kavren-vuvo --headless`, no terminal); on a display (Xvfb, with a
# session bus and a notification server) `kavren-vuvo` starts the tray, which attaches to it;
# a phone pairs; its request shows in the tray (here without a tray host: the alert opens by
# itself) and as a desktop notification; Allow chosen in dunst's bubble approves it; then with
# xfce4-notifyd, Allow clicked in its bubble approves a second phone, and the bubbles of a
# request denied on the command line and of one withdrawn go away; the tray quits and the
# service keeps serving; a mistyped command is a usage error; the log is there after the
# service stops.
# Usage: desktop.sh KAVREN_VUVO KAVREN_PHONE
set -u
vuvo=$1
phone_program=$2

dir=/run/kavren-desktop
export HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run XDG_CACHE_HOME=$dir/cache
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DISPLAY
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir")
# Bounds for a hang only: under emulation on a busy two-core machine Qt and dunst start slowly.
wait_limit=60
poll_seconds=0.1

echo "[==========] the tray attached to the running service, on Xvfb with a notification server"
log_file=$XDG_STATE_HOME/kavren-vuvo/kavren-vuvo.log
transcript=$dir/transcript
out=$dir/last
window() { xdotool search --name "$1" >/dev/null 2>&1; }
no_window() { ! window "$1"; }
until_true() {
  local end=$((SECONDS + wait_limit))
  until "$@"; do ((SECONDS < end)) || return 1; sleep "$poll_seconds"; done
}

# --- The session: display, bus, notification server ----------------------------------------
mkdir -p /tmp/.X11-unix && mount -t tmpfs x11 /tmp/.X11-unix
exec 8>"$dir/display"
Xvfb -displayfd 8 -nolisten tcp -screen 0 1280x800x24 >"$dir/xvfb.log" 2>&1 &
pids+=($!)
wait_for "$dir/display" '^[0-9]+$' 60 || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
display=:$(cat "$dir/display")
bus=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --session --address="$bus" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
pids+=($!)
until_true test -S "$XDG_RUNTIME_DIR/bus" || { echo "no session bus"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$bus
# dunst's context menu runs a dmenu; this one picks the Allow action (dunst lists each action
# as "[id,key]") and keeps the menu it was shown.
cat >"$dir/dmenu" <<MENU
#!/bin/sh
cat >"$dir/menu"
grep -m1 -F ",allow]" "$dir/menu"
MENU
chmod +x "$dir/dmenu"
printf '[global]\n    dmenu = %s\n    show_indicators = no\n' "$dir/dmenu" >"$dir/dunstrc"
DISPLAY=$display dunst -config "$dir/dunstrc" >"$dir/dunst.log" 2>&1 &
dunst_pid=$!
pids+=($!)
notification_server() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications >/dev/null 2>&1
}
until_true notification_server || { echo "dunst did not start"; cat "$dir/dunst.log"; exit 1; }
# Every call to the notification server and every signal it sends, as the bus carries them.
dbus-monitor --session "interface='org.freedesktop.Notifications'" >"$dir/notifications" 2>&1 &
pids+=($!)
closed_count() { grep -c "member=NotificationClosed" "$dir/notifications"; }

# --- The service, as systemd starts it, then the tray on the display ------------------------
service() {
  setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
  wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
}
check "the service starts without a terminal" service
tray() {
  DISPLAY=$display "$vuvo" >"$dir/tray.out" 2>&1 &
  tray_pid=$!
  pids+=("$tray_pid")
  wait_for "$dir/vuvo.out" '^\[[0-9:]+\] Tray attached$'
}
check "kavren-vuvo on the display attaches the tray to the running service" tray
check "the tray is one process beside the service, which runs on" \
  eval 'kill -0 "$tray_pid" && kill -0 "$vuvo_pid" && cmd status && said "Phone: not connected"'
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
echo "      resident: service $(rss "$vuvo_pid"), tray $(rss "$tray_pid")"
check "a second start on the display opens the tray's status window" \
  eval 'DISPLAY=$display "$vuvo" && DISPLAY=$display until_true window "^Kavren Vuvo$"'

# --- A phone pairs ------------------------------------------------------------------------
pair() {
  "$phone_program" pair 127.0.0.1 --key-file "$dir/phone.key" --name "Desk phone" --timeout 90 >"$dir/pair.out" 2>&1 &
  pair_pid=$!
  pids+=("$pair_pid")
  wait_for "$dir/pair.out" '^Code: [0-9]{4}' 60 || return 1
  code=$(sed -nE 's/^Code: ([0-9]{4}).*/\1/p' "$dir/pair.out" | tail -n 1)
}
check "a phone starts pairing" pair
check "the service says it asks in the tray menu" wait_for "$dir/vuvo.out" 'asks to connect, code [0-9]{4} — waiting for approval in the tray menu'
check "the tray shows the request (its alert, with no tray host to hold a menu)" \
  eval 'DISPLAY=$display until_true window "Desk phone.* to control Mixxx"'
check "the desktop notification names the phone and offers Allow" \
  eval 'wait_for "$dir/notifications" "Desk phone" && wait_for "$dir/notifications" "\"allow\""'
allowed() {
  # dunst shows a bubble a moment after it answered Notify; its menu lists only those shown.
  DISPLAY=$display until_true eval '[[ "$(dunstctl count displayed)" -ge 1 ]]' || return 1
  DISPLAY=$display dunstctl context >/dev/null 2>&1
  # dunstctl returns before dunst has run the dmenu: wait for the menu it was shown.
  until_true grep -qs ",allow]" "$dir/menu" && wait "$pair_pid" && test -s "$dir/phone.key"
}
check "Allow from the notification approves the phone" allowed
check "the alert closed with the answer" eval 'DISPLAY=$display until_true no_window "Desk phone.* to control Mixxx"'
check "phones lists it by the name it was approved under" eval 'cmd phones && said "Desk phone"'

# --- XFCE's notification server ---------------------------------------------------------------
# xfce4-notifyd answers Notify only once it has drawn the bubble, slowly under emulation; a
# click on a button sends ActionInvoked, then closes the bubble. Clicks are made with the
# pointer, where the user makes them.
xfce4_notifyd=$(ls /usr/lib/*/xfce4/notifyd/xfce4-notifyd 2>/dev/null | head -n 1)
xfce_bubbles() { DISPLAY=$display xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null; }
no_xfce_bubble() { [[ -z "$(xfce_bubbles)" ]]; }
xfce_bubble() { [[ -n "$(xfce_bubbles)" ]]; }
# Its buttons sit at the bubble's bottom right, the last one offered (Allow) rightmost.
click_allow() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$(xfce_bubbles | head -n 1)")"
  DISPLAY=$display xdotool mousemove $((X + WIDTH - 24)) $((Y + HEIGHT - 20)) click 1
}
switch_server() {
  [[ -x "$xfce4_notifyd" ]] || { echo "xfce4-notifyd is not installed"; return 1; }
  kill "$dunst_pid" && wait "$dunst_pid"
  until_true eval '! notification_server' || return 1
  DISPLAY=$display "$xfce4_notifyd" >"$dir/xfce4-notifyd.log" 2>&1 &
  pids+=($!)
  until_true notification_server
}
check "xfce4-notifyd takes over from dunst" switch_server
# Phone NAME pairs with key file KEY; its output goes to $dir/pair-KEY.
pair_as() {
  "$phone_program" pair 127.0.0.1 --key-file "$dir/$2" --name "$1" --timeout 90 >"$dir/pair-$2" 2>&1 &
  pair_pid=$!
  pids+=("$pair_pid")
  wait_for "$dir/pair-$2" '^Code: [0-9]{4}' 60
}
check "a second phone starts pairing" pair_as "Stage phone" stage.key
check "xfce4-notifyd shows its request" until_true xfce_bubble
allowed_in_xfce() {
  click_allow && wait "$pair_pid" && test -s "$dir/stage.key" && until_true no_xfce_bubble
}
check "Allow clicked in xfce4-notifyd's bubble approves the phone, and the bubble goes" allowed_in_xfce
check "phones lists the second phone" eval 'cmd phones && said "Stage phone"'
# A phone that gives up and pairs again: the new pairing withdraws the first request, whose
# bubble goes before the new one comes.
check "a third phone starts pairing" pair_as "Gone phone" gone.key
check "xfce4-notifyd shows the third request" until_true xfce_bubble
kill "$pair_pid" && wait "$pair_pid" 2>/dev/null
closed_before=$(closed_count)
check "it pairs again: its first request is withdrawn" pair_as "Denied phone" denied.key
check "the withdrawn request's bubble goes" \
  eval 'wait_for "$dir/vuvo.out" "was withdrawn" && until_true eval "((\$(closed_count) > closed_before))"'
check "xfce4-notifyd shows the new request" until_true xfce_bubble
denied() {
  local before
  before=$(closed_count)
  cmd deny || return 1
  until_true no_xfce_bubble && until_true eval '(($(closed_count) > before))'
}
check "kavren-vuvo deny takes the bubble away" denied
kill "$pair_pid" 2>/dev/null
wait "$pair_pid" 2>/dev/null

# --- The tray goes; the service stays --------------------------------------------------------
tray_quits() {
  kill -TERM "$tray_pid" && wait "$tray_pid"
  wait_for "$dir/vuvo.out" '^\[[0-9:]+\] Tray detached$' && kill -0 "$vuvo_pid"
}
check "the tray quits and the service keeps running" tray_quits
aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
pids+=($!)
sleep 1
plays() {
  "$phone_program" play 127.0.0.1 --key-file "$dir/phone.key" --timeout 10 --note 1:play >"$dir/play.out" 2>&1 &&
    wait_for "$dir/dump.out" 'Note on +0, note 1, velocity 127'
}
check "the service keeps serving: the phone plays into the port" plays
check "a mistyped command exits 2 and names the command meant" \
  eval 'cmd stauts; test $? -eq 2 && said "did you mean status?"'
stops() {
  cmd quit && wait "$vuvo_pid"
}
check "kavren-vuvo quit stops the service" stops
check "kavren-vuvo log prints the log after the service stopped" \
  eval 'cmd log && said "Tray attached" && said "Tray detached"'

echo "--- transcript"
sed 's/^/    /' "$transcript"
echo "--- the service's output"
sed 's/^/    /' "$dir/vuvo.out"
finish
