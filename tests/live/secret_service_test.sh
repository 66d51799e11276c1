#!/bin/sh
# The protected store against real D-Bus session buses, each private to this test:
#   - with gnome-keyring (unlocked with an empty password): store, reload after a restart of
#     both the program and the keyring, forget, and find it forgotten;
#   - with no session bus, with a bus where nobody provides the Secret Service, and with one
#     whose Secret Service activation never finishes: fall back to the private file at once
#     or at the deadline, never hanging;
#   - back with the keyring: what the file holds moves into it;
#   - a keyring whose first save asks for a new keyring's password that nobody types: the
#     phones go to the file, which stays in use at the next start.
# Usage: secret_service_test.sh <protected_store_check binary>
# Needs dbus-daemon, dbus-run-session, dbus-send and gnome-keyring-daemon. Runs with a
# temporary HOME and XDG folders, so the user's own keyring is never touched. Never install
# dbus-x11: libsecret would then wait on an unlock prompt.
set -eu
check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-secret-service.XXXXXX")
hang_pid_file=$work/hang.pid
cleanup() {
  if [ -s "$hang_pid_file" ]; then
    for pid in $(cat "$hang_pid_file"); do kill "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A display would let the keyring show a real prompt; this test wants none.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true

# Starts gnome-keyring on the current session bus, unlocking (or creating) the "login"
# keyring with the password given as $1 (or leaving it locked with "--locked"), then runs the
# check program with the remaining arguments. Run inside dbus-run-session.
keyring_then_check='
  if [ "$1" = --locked ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  else
    # The password arrives on standard input as one line. Zero bytes would not do: the
    # daemon then asks a prompter for one.
    printf "%s\n" "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  shift
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then echo "gnome-keyring did not take org.freedesktop.secrets" >&2; exit 1; fi
    sleep 0.1
  done
  exec "$@"
'

# Runs "$check $1" on a fresh session bus with a freshly started keyring, unlocked with an
# empty password, that reads the keyring files the previous steps left.
with_keyring() {
  timeout 60 dbus-run-session -- sh -c "$keyring_then_check" sh "" "$check" "$1"
}

# A session bus that activates nothing but what $1 (a folder, possibly empty) offers.
bus_config() {
  cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

fresh_file() { rm -rf "$XDG_DATA_HOME/kavren-vuvo"; }

with_keyring save
with_keyring load
with_keyring forget
with_keyring absent

fresh_file
echo "-- no session bus"
timeout 60 "$check" fallback

fresh_file
echo "-- a session bus without a Secret Service"
mkdir -p "$work/no-services"
bus_config "$work/no-services"
timeout 60 dbus-run-session --config-file="$work/bus.conf" -- "$check" fallback

fresh_file
echo "-- a Secret Service whose activation never finishes"
mkdir -p "$work/hanging-services"
cat > "$work/hang.sh" <<HANG
#!/bin/sh
echo \$\$ >> "$hang_pid_file"
exec sleep 30
HANG
chmod +x "$work/hang.sh"
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$work/hang.sh" \
  > "$work/hanging-services/org.freedesktop.secrets.service"
bus_config "$work/hanging-services"
timeout 60 dbus-run-session --config-file="$work/bus.conf" -- "$check" fallback

# The hanging step left the file holding phones; the keyring takes them over.
with_keyring moved

# A keyring with a password, left locked: its items are hidden until it is unlocked.
echo "-- a locked keyring"
locked_data="$work/locked-data"
mkdir -p "$locked_data"
XDG_DATA_HOME="$locked_data" timeout 60 dbus-run-session -- \
  sh -c "$keyring_then_check" sh "not-empty" "$check" save
echo "-- ... whose unlock prompt cannot be shown (no display)"
XDG_DATA_HOME="$locked_data" timeout 60 dbus-run-session -- \
  sh -c "$keyring_then_check" sh --locked "$check" fallback-locked
echo "-- ... whose unlock prompt never answers (what dbus-x11 causes)"
rm -rf "$locked_data/kavren-vuvo"
mkdir -p "$work/hanging-prompter"
printf '[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=%s\n' "$work/hang.sh" \
  > "$work/hanging-prompter/org.gnome.keyring.SystemPrompter.service"
bus_config "$work/hanging-prompter"
XDG_DATA_HOME="$locked_data" timeout 60 dbus-run-session --config-file="$work/bus.conf" -- \
  sh -c "$keyring_then_check" sh --locked "$check" fallback
# A keyring with no default collection yet: gnome-keyring asks a prompter for the password of
# a new keyring, and the prompter never answers. The approval goes to the file, and stays in
# use at the next start.
echo "-- a keyring that asks for the password of a new default keyring, and nobody answers"
fresh_data="$work/fresh-data"
mkdir -p "$fresh_data"
XDG_DATA_HOME="$fresh_data" timeout 60 dbus-run-session --config-file="$work/bus.conf" -- \
  sh -c "$keyring_then_check" sh --locked "$check" unconfirmed
XDG_DATA_HOME="$fresh_data" timeout 60 dbus-run-session --config-file="$work/bus.conf" -- \
  sh -c "$keyring_then_check" sh --locked "$check" still-in-file
echo "secret service: all steps passed"
