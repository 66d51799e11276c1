#!/usr/bin/env bash
# The tray icon and its menu in a real XEmbed tray (trayer on Xvfb), inside the VM of
# scripts/vm/run.sh: the service runs headless, the tray attaches to it, and trayer docks its
# icon on a dark and on a light panel at 16 and 24 px. Each time the screen is read back: the
# icon's glyph must reach 3:1 against the panel, and the menu a right click opens must stay
# small. The screenshots go to OUT (panel-<tint>-<size>.png, panel-menu.png).
# Usage: tray_panel.sh KAVREN_VUVO PANEL_CHECK OUT
set -u
vuvo=$1
panel_check=$2
shots=$3

dir=/run/kavren-panel
export HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run XDG_CACHE_HOME=$dir/cache
# No session bus: no StatusNotifier host either, so the tray docks by XEmbed.
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DISPLAY
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME" "$shots"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir")
wait_limit=30
poll_seconds=0.2

echo "[==========] the tray icon and its menu in a real XEmbed tray, on dark and light panels"
mkdir -p /tmp/.X11-unix && mount -t tmpfs x11 /tmp/.X11-unix
exec 8>"$dir/display"
Xvfb -displayfd 8 -nolisten tcp -screen 0 1024x600x24 >"$dir/xvfb.log" 2>&1 &
pids+=($!)
wait_for "$dir/display" '^[0-9]+$' 60 || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$dir/display")

service() {
  setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
  pids+=($!)
  wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
}
check "the service starts" service
# The first-run welcome would sit over the screen.
"$vuvo" welcomed >/dev/null 2>&1

trayer_pid=
panel() {
  local tint=$1 size=$2
  [[ -n $trayer_pid ]] && { kill "$trayer_pid" 2>/dev/null; wait "$trayer_pid" 2>/dev/null; }
  # Across the whole top of the screen, so that every pixel there is panel or icon.
  trayer --edge top --align left --widthtype percent --width 100 --height "$size" --SetDockType true \
    --transparent true --alpha 0 --tint "0x${tint#\#}" --expand false >"$dir/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
tray_started=no
reads() {
  local tint=$1 size=$2 name=$3 end=$((SECONDS + wait_limit)) status=3
  panel "$tint" "$size"
  if [[ $tray_started == no ]]; then
    "$vuvo" >"$dir/tray.out" 2>&1 &
    pids+=($!)
    tray_started=yes
  fi
  while ((SECONDS < end)); do
    "$panel_check" icon "$tint" "$size" "$shots/$name" >"$dir/icon.out" 2>/dev/null
    status=$?
    [[ $status -ne 3 ]] && break
    sleep 0.5
  done
  # The icon may still be settling into its size: the last reading counts.
  sleep 1
  "$panel_check" icon "$tint" "$size" "$shots/$name" >"$dir/icon.out" 2>/dev/null
  status=$?
  echo "      $tint panel, $size px: $(cat "$dir/icon.out")"
  [[ $status -eq 0 ]]
}
check "the icon reads on a dark panel (#1f1f1f) at 24 px" reads '#1f1f1f' 24 panel-dark-24.png
check "the icon reads on a dark panel (#353535) at 16 px" reads '#353535' 16 panel-dark-16.png
check "the icon reads on a light panel (#f6f5f4) at 24 px" reads '#f6f5f4' 24 panel-light-24.png
check "the icon reads on a light panel (#ffffff) at 16 px" reads '#ffffff' 16 panel-light-16.png

short_menu() {
  reads '#353535' 24 panel-dark-24-again.png || return 1
  read -r _ x y w h _ < "$dir/icon.out"
  "$panel_check" menu - "$dir/before.png" 0 0 || return 1
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  local end=$((SECONDS + 10))
  until "$panel_check" menu "$dir/before.png" "$shots/panel-menu.png" 460 240 >"$dir/menu.out"; do
    ((SECONDS < end)) || { cat "$dir/menu.out"; return 1; }
    sleep 0.5
  done
  echo "      $(cat "$dir/menu.out")"
}
check "a right click opens the short menu (at most 460 x 240 px)" short_menu

echo "--- the service's output"
sed 's/^/    /' "$dir/vuvo.out"
echo "--- the tray's output"
sed 's/^/    /' "$dir/tray.out"
finish
