#!/usr/bin/env bash
# The notification server client against a real session bus (a private dbus-daemon) and a
# real notification server (dunst, on Xvfb), with no Qt anywhere:
#   - the server is found; a pairing request appears with its texts and the three actions;
#   - ActionInvoked forged by another connection (sent to the client and to everyone, for
#     every id the server could have handed out) brings no choice;
#   - Don't Allow chosen in dunst's menu brings "deny", once; a click on the bubble "open";
#   - a bubble dismissed in dunst brings nothing, also when another program then sends a
#     choice for it;
#   - the client's own close takes the bubble off the screen; the approved notice is shown;
#   - dunst restarted: the next request goes to the new server and its Allow comes through;
#   - xfce4-notifyd, which answers Notify only once its window is drawn: Allow clicked with the
#     pointer comes through, and the client's close takes its bubble away;
#   - the bus gone: the client answers "not available" at once and stays up.
# Usage: notifications_test.sh <notification_check binary>
# Needs dbus-daemon, dbus-send, dbus-monitor, dunst (dunstctl), xfce4-notifyd, Xvfb, xdotool and
# python3-dbus (for the forger).
set -euo pipefail
check=$1
python=/usr/bin/python3
for tool in dbus-daemon dbus-send dbus-monitor dunst dunstctl Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
"$python" -c 'import dbus' || { echo "missing python3-dbus"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-notifications.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "${bus_pid:-}" ]] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- dunst log"; cat "$work/dunst.log" 2>/dev/null || true
  echo "--- xfce4-notifyd log"; cat "$work/xfce4-notifyd.log" 2>/dev/null || true
  exit 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY || true

# Waits (polling, up to $2 tenths of a second) until command $1 succeeds.
wait_until() {
  local tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    [[ $tries -ge $2 ]] && return 1
    sleep 0.1
  done
}

Xvfb -displayfd 8 -nolisten tcp 8>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until '[[ -s "$work/display" ]]' 300 || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/address" 4>"$work/bus.pid"
bus_pid=$(cat "$work/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/address")
export DBUS_SESSION_BUS_ADDRESS

# dunst's context menu runs a dmenu; this one records the menu and picks the action named in
# $work/pick (by its key, as dunst writes it: "[id,key]").
cat >"$work/dmenu" <<MENU
#!/bin/sh
cat >"$work/menu"
grep -m1 -F ",\$(cat "$work/pick")]" "$work/menu"
MENU
chmod +x "$work/dmenu"
cat >"$work/dunstrc" <<CONF
[global]
    dmenu = $work/dmenu
    show_indicators = no
CONF
owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications 2>/dev/null | tr -d ' '
}
start_dunst() {
  dunst -config "$work/dunstrc" >>"$work/dunst.log" 2>&1 &
  dunst_pid=$!
  pids+=($dunst_pid)
  wait_until '[[ -n "$(owner)" ]]' 300 || fail "dunst did not take org.freedesktop.Notifications"
}
displayed() { dunstctl count displayed; }
# Picks action $1 in dunst's menu of the bubbles shown.
pick() {
  echo "$1" >"$work/pick"
  rm -f "$work/menu"
  dunstctl context
}
start_dunst

coproc CHECK { exec "$check"; }
# Bash forgets a coprocess's pid and pipes once it ends; these copies last.
check_pid=$CHECK_PID
exec {check_out}<&"${CHECK[0]}" {check_in}>&"${CHECK[1]}"
pids+=($check_pid)
# Sends a command, expects the next line to be $2.
expect() {
  echo "$1" >&"$check_in"
  next "$2"
}
# Expects the next line the client prints to be $1 (it may take a while to come).
next() {
  local line
  IFS= read -r -t 60 line <&"$check_out" || fail "no answer, expected \"$1\""
  [[ "$line" == "$1" ]] || fail "expected \"$1\", got \"$line\""
  echo "ok: $line"
}
# Another program on the bus sends ActionInvoked(id, allow) for ids 1 to 20, to the client's
# connection and to everyone, then waits until the bus has passed all of it on.
forge() {
  "$python" - "$check_pid" <<'PY'
import sys
import dbus
import dbus.lowlevel

pid = int(sys.argv[1])
bus = dbus.SessionBus()
daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
target = None
for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
    if not name.startswith(":") or name == bus.get_unique_name():
        continue
    try:
        if int(daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")) == pid:
            target = name
    except dbus.DBusException:
        pass
if target is None:
    sys.exit("the client is not on the bus")
for notification in range(1, 21):
    for destination in (target, None):
        for member, args in (("ActionInvoked", (dbus.UInt32(notification), dbus.String("allow"))),):
            message = dbus.lowlevel.SignalMessage("/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", member)
            if destination:
                message.set_destination(destination)
            message.append(*args)
            bus.send_message(message)
# The bus handles one connection's messages in order: once it answers this, it has passed on
# everything above.
daemon.GetId(dbus_interface="org.freedesktop.DBus")
PY
}

expect available "available yes"

# A request, forged answers, then the user's own.
expect 'show "Ana'"'"'s Pixel" 4821' shown
[[ "$(displayed)" == 1 ]] || fail "the request is not on the screen"
forge || fail "forging failed"
expect sync synced
pick deny
next "chosen deny"
grep -q "“Ana's Pixel” asks to control Mixxx" "$work/menu" || fail "the bubble's summary is not in dunst's menu: $(cat "$work/menu")"
for key in default deny allow; do grep -q ",$key]" "$work/menu" || fail "no $key action: $(cat "$work/menu")"; done
expect sync synced

# A click on the bubble opens the request.
expect 'show "Ana'"'"'s Pixel" 4822' shown
dunstctl action 0
next "chosen open"
expect sync synced

# Closed in dunst (dismissed): no choice comes, also when another program then sends one.
expect 'show "Ben" 1111' shown
wait_until '[[ "$(displayed)" == 1 ]]' 100 || fail "Ben's request is not on the screen"
dunstctl close
wait_until '[[ "$(displayed)" == 0 ]]' 100 || fail "dunst did not close the bubble"
forge || fail "forging failed"
expect sync synced
expect close closed

# The client's own close takes the bubble away.
expect 'show "Cleo" 2222' shown
wait_until '[[ "$(displayed)" == 1 ]]' 100 || fail "Cleo's request is not on the screen"
expect close closed
wait_until '[[ "$(displayed)" == 0 ]]' 100 || fail "the client's close left the bubble on the screen"
expect 'approved "Cleo"' "approved yes"
dunstctl close-all

# dunst restarts: the next request goes to the new server.
old_owner=$(owner)
expect 'show "Dana" 3333' shown
kill "$dunst_pid"
wait "$dunst_pid" 2>/dev/null || true
wait_until '[[ -z "$(owner)" ]]' 100 || fail "dunst did not leave"
start_dunst
[[ "$(owner)" != "$old_owner" ]] || fail "dunst came back under the same name"
expect sync synced
expect 'show "Dana" 3333' shown
pick allow
next "chosen allow"
expect sync synced

# XFCE's server (xfce4-notifyd) draws the bubble's window before it answers Notify, and a
# click on a button sends ActionInvoked, then closes the bubble. A real click on Allow, with
# the pointer, as the user makes it.
dunstctl close-all
kill "$dunst_pid"
wait "$dunst_pid" 2>/dev/null || true
wait_until '[[ -z "$(owner)" ]]' 100 || fail "dunst did not leave"
xfce4_notifyd=$(ls /usr/lib/*/xfce4/notifyd/xfce4-notifyd | head -n 1)
"$xfce4_notifyd" >>"$work/xfce4-notifyd.log" 2>&1 &
pids+=($!)
wait_until '[[ -n "$(owner)" ]]' 300 || fail "xfce4-notifyd did not take org.freedesktop.Notifications"
dbus-monitor --session "type='signal',interface='org.freedesktop.Notifications'" >"$work/signals" 2>&1 &
pids+=($!)
bubbles() { xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null; }
# Clicks the bubble's rightmost button (its buttons sit at its bottom right, the last one
# offered rightmost: Allow).
click_last_button() {
  local window geometry
  window=$(bubbles | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + WIDTH - 24)) $((Y + HEIGHT - 20)) click 1
}
expect 'show "Fay" 5555' shown
wait_until '[[ -n "$(bubbles)" ]]' 300 || fail "xfce4-notifyd shows no bubble"
click_last_button
next "chosen allow"
wait_until '[[ -z "$(bubbles)" ]]' 100 || fail "xfce4-notifyd kept the answered bubble"
expect sync synced
# Withdrawn here (answered elsewhere, the phone gone): the bubble goes, and the server says so.
expect 'show "Gus" 6666' shown
wait_until '[[ -n "$(bubbles)" ]]' 300 || fail "xfce4-notifyd shows no bubble for Gus"
expect close closed
wait_until '[[ -z "$(bubbles)" ]]' 100 || fail "the client's close left xfce4-notifyd's bubble"
wait_until '[[ $(grep -c "member=NotificationClosed" "$work/signals") -ge 2 ]]' 100 ||
  fail "xfce4-notifyd did not say both bubbles closed: $(cat "$work/signals")"

# The bus goes away: the client says so at once and stays up.
kill "$bus_pid"
wait_until '! kill -0 "$bus_pid" 2>/dev/null' 100 || fail "the bus did not stop"
bus_pid=
expect available "available no"
expect 'show "Eve" 4444' "not shown"
expect sync synced
echo quit >&"$check_in"
status=0
wait "$check_pid" || status=$?
[[ $status -eq 0 ]] || fail "the client exited with $status"
echo "PASS"
