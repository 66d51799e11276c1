#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
# Usage: scripts/install-deps.sh [build|format|test|all]   (default: all)
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libasound2-dev libavahi-client-dev libsecret-1-dev
  nlohmann-json3-dev libutf8proc-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-tools-dev qt6-l10n-tools
  # The build always configures the tests, so their framework is part of it.
  libgtest-dev libgmock-dev
)
# The format check (scripts/check-format.sh): Debian 12's clang-format is version 14.
format_packages=(clang-format)
test_packages=(
  "${format_packages[@]}"
  libbenchmark-dev clang
  openssl nodejs node-acorn mixxx-data python3-cryptography
  qemu-system-x86 busybox-static alsa-utils cpio
  # The Mixxx VM stage: Mixxx itself, a display for it, and a key press to quit it.
  mixxx xvfb xauth xdotool
  # The panel stage: a real XEmbed tray for the icon.
  trayer
  dbus dbus-bin dbus-daemon gnome-keyring avahi-daemon avahi-utils iproute2 util-linux
  # Desktop notifications without Qt: real notification servers (dunst, and XFCE's, which
  # answers Notify only once its window is drawn), and a second program on the bus that forges
  # their signals.
  dunst xfce4-notifyd python3-dbus
  fonts-noto-color-emoji dpkg-dev file appstream desktop-file-utils lintian systemd
  # The Bluetooth VM stage: BlueZ with its MIDI plugin, btvirt's virtual controllers, and the
  # phone's side (a BLE-MIDI peripheral) written with python3-dbus on GLib's main loop.
  bluez bluez-test-tools python3-dbus python3-gi
)

case "${1:-all}" in
  build) wanted=("${build_packages[@]}") ;;
  format) wanted=("${format_packages[@]}") ;;
  test | all) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|format|test|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
# On a fresh desktop PackageKit or unattended-upgrades often holds the package lock for a
# while: wait for it (apt says whom it waits for), but not for ever.
lock_wait=${KAVREN_APT_LOCK_WAIT:-600}
apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")
if command -v lslocks >/dev/null && lslocks -n -o PATH 2>/dev/null | grep -q '^/var/lib/dpkg/lock'; then
  echo "Another package manager is installing (PackageKit, unattended-upgrades, apt):" \
    "waiting up to ${lock_wait} s for it to finish."
fi
if ! "${apt_get[@]}" update -qq ||
  ! "${apt_get[@]}" install -y --no-install-recommends "${missing[@]}"; then
  echo "install-deps: installing failed (if another package manager held the lock for more than" \
    "${lock_wait} s, let it finish, then run this again)." >&2
  exit 1
fi
