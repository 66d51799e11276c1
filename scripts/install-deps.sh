#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
# Usage: scripts/install-deps.sh [build|format|test|all]   (default: all)
#        scripts/install-deps.sh cross ARCH   a cross build for ARCH (arm64) and its unit and phone
#                                            tests under qemu-user; only in a Debian root whose
#                                            dpkg takes ARCH (scripts/debian-root.sh RELEASE
#                                            amd64+ARCH), never on a machine of its own
#        scripts/install-deps.sh package     what building and checking the package needs
#        scripts/install-deps.sh installed   what checking an installed package needs
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libasound2-dev libavahi-client-dev libsecret-1-dev
  nlohmann-json3-dev libutf8proc-dev
  # Only the headers: the library is opened at run time where PipeWire runs.
  libpipewire-0.3-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-tools-dev qt6-l10n-tools
  # The build always configures the tests, so their framework is part of it.
  libgtest-dev libgmock-dev
)
# The format check (scripts/check-format.sh): clang-format 19, in Debian 12 and Debian 13 alike.
format_packages=(clang-format-19)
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
  # The PipeWire Bluetooth stage (Debian 13): the user's PipeWire and WirePlumber holding the
  # phone (its Bluetooth plugin, libspa-0.2-bluetooth, which pipewire-audio brings on a
  # desktop), and pw-link to show the graph.
  pipewire wireplumber pipewire-bin libspa-0.2-bluetooth
)

# Checking the package as installed (man-db: systemd-analyze verify reads the unit's manual
# page through man), and building it (scripts/package-test.sh).
installed_packages=(appstream desktop-file-utils systemd man-db)
package_packages=(dpkg-dev file lintian "${installed_packages[@]}")

# A cross build: the machine's compilers, CMake and Qt's code generators, the target's libraries.
cross_packages() {
  local arch=$1
  cross=(crossbuild-essential-"$arch" cmake ninja-build pkg-config nlohmann-json3-dev
    qt6-base-dev-tools qt6-l10n-tools qt6-tools-dev-tools
    # The host's Qt CMake packages, which find those generators for a cross build.
    qt6-base-dev qt6-tools-dev
    # The tests run here under qemu-user: the mapping's under the machine's Node.js, the unit's
    # with systemd-analyze, the phone's with Python, the tray's pictures with colour emoji.
    nodejs node-acorn mixxx-data systemd python3 fonts-noto-color-emoji "${package_packages[@]}")
  local package
  for package in libssl-dev libasound2-dev libavahi-client-dev libsecret-1-dev libutf8proc-dev \
    qt6-base-dev qt6-svg-dev qt6-tools-dev libgtest-dev libgmock-dev libpipewire-0.3-dev; do
    cross+=("$package:$arch")
  done
}

case "${1:-all}" in
  build) wanted=("${build_packages[@]}") ;;
  format) wanted=("${format_packages[@]}") ;;
  test | all) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  installed) wanted=("${installed_packages[@]}") ;;
  cross)
    arch=${2:?usage: $0 cross ARCH}
    dpkg --print-foreign-architectures | grep -qx "$arch" ||
      { echo "install-deps: this dpkg takes no $arch packages (use a root made by scripts/debian-root.sh RELEASE $(dpkg --print-architecture)+$arch)" >&2; exit 2; }
    cross_packages "$arch"
    wanted=("${cross[@]}")
    ;;
  *) echo "usage: $0 [build|format|test|all|package|installed] | cross ARCH" >&2; exit 2 ;;
esac

# A name without an architecture is the machine's own (or an architecture-free package); where
# dpkg also takes another architecture, the same name may be installed for that one only.
native=$(dpkg --print-architecture)
missing=()
for package in "${wanted[@]}"; do
  package_arch=$native
  [[ "$package" != *:* ]] || package_arch=${package#*:}
  status=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$package" 2>/dev/null || true)
  grep -Eqx "install ok installed ($package_arch|all)" <<<"$status" || missing+=("$package")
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
