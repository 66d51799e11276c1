#!/usr/bin/env bash
# Builds the Debian package, installs it the way a user would (apt-get on the .deb), checks the
# installed program, then removes the package again. Needs root for apt-get; changes nothing
# else on the machine.
# Usage: scripts/package-test.sh [build folder]       all of it here (default: build-package)
#        scripts/package-test.sh --build [build folder]   only the build and the checks of the
#                                                         .deb itself (contents, lintian)
#        scripts/package-test.sh --install DEB        only the installation and what follows
#        scripts/package-test.sh --configure [build folder]   only CMake's configuration
# scripts/packages.sh runs the first half in each Debian release's root and the second in a
# throw-away copy of a root of the package's architecture. KAVREN_TOOLCHAIN (a CMake toolchain
# file, cmake/toolchain-arm64.cmake) makes a cross build, packaged for its architecture;
# KAVREN_BUILD_TESTS=ON configures the tests too, so that the tests built beside the package
# are compiled as it is (scripts/cross-test.sh).
#
# Checks: the package passes lintian (errors and warnings fail; the build uses the
# distribution's hardening flags from dpkg-buildflags); "kavren-vuvo --self-test" passes; the
# package holds the program, the mapping, the icons, the desktop entry and the AppStream data
# (both validated), the firewall openings, and nothing else in bin/; the installed
# program, run headless in a scratch home folder, finds its mapping under /usr/share and
# installs it into a Mixxx settings folder; the postinst raises net.core.rmem_max at once and
# never lowers a larger value (where the kernel setting can be written here; the value found
# is put back afterwards); the user unit has a start limit.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_step=yes
install_step=yes
configure_only=no
case "${1:-}" in
  --build) install_step=no; shift ;;
  --install) build_step=no; shift ;;
  --configure) configure_only=yes; shift ;;
esac
build=${1:-build-package}
jobs=${JOBS:-$(nproc)}

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

fail() { echo "package test: FAILED: $*" >&2; exit 1; }

if [[ $build_step == yes ]]; then
  [[ $configure_only == yes ]] || echo "--- building the package in $build"
  cross=()
  if [[ -n "${KAVREN_TOOLCHAIN:-}" ]]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$(realpath "$KAVREN_TOOLCHAIN")")
    # The target's own flags (arm64 adds branch protection to the hardening).
    triplet=$(sed -n 's/^set(CMAKE_LIBRARY_ARCHITECTURE \(.*\))$/\1/p' "$KAVREN_TOOLCHAIN")
    DEB_HOST_ARCH=$(dpkg-architecture -t "$triplet" -qDEB_HOST_ARCH 2>/dev/null)
    export DEB_HOST_ARCH
  fi
  # Debian's hardening (fortified functions, stack protector, PIE, read-only relocations bound
  # at start) as the distribution's own packages get it. CMake reads no CPPFLAGS, so they join
  # the compiler flags.
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  unset DEB_HOST_ARCH
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    "${cross[@]}" \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DKAVREN_BUILD_TESTS="${KAVREN_BUILD_TESTS:-OFF}" -DKAVREN_WERROR="${KAVREN_WERROR:-OFF}" >/dev/null
  [[ $configure_only == no ]] || exit 0
  cmake --build "$build" -j "$jobs" --target kavren-vuvo
  rm -f "$build"/kavren-vuvo_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  debs=("$build"/kavren-vuvo_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one kavren-vuvo_*.deb in $build"
  deb=$(realpath "${debs[0]}")
  echo "$(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Section Depends

  # The label is the architecture the programs are built for.
  elf_arch=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kavren-vuvo | file -b -)
  case "$(dpkg-deb --field "$deb" Architecture)" in
    amd64) wanted_elf=x86-64 ;;
    arm64) wanted_elf=aarch64 ;;
    *) wanted_elf= ;;
  esac
  [[ "$elf_arch" == *"$wanted_elf"* ]] || fail "the package is labelled $(dpkg-deb --field "$deb" Architecture) but holds: $elf_arch"

  # Only the program goes into bin/: developer tools stay out of the package.
  contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
  binaries=$(grep -E '^\./usr/bin/.+' <<<"$contents" || true)
  [[ "$binaries" == "./usr/bin/kavren-vuvo" ]] || fail "unexpected programs in the package: $binaries"

  echo "--- lintian"
  # Errors and warnings fail the test. Until the package has its manual page, its absence is the
  # one finding let through.
  tolerated=()
  grep -q '/man1/kavren-vuvo\.1' <<<"$contents" || tolerated=(--suppress-tags no-manual-page)
  lintian_out=$(lintian --fail-on error,warning --display-info "${tolerated[@]}" "$deb" 2>&1) ||
    { echo "$lintian_out" >&2; fail "lintian found problems"; }
  echo "${lintian_out:-lintian: no findings}"

  dpkg-deb --info "$deb" postinst | grep -q systemd-sysctl || fail "the package has no postinst applying its sysctl file"
else
  deb=$(realpath "$build")
  [[ -f "$deb" ]] || fail "no package at $build"
fi
[[ $install_step == yes ]] || exit 0

echo "--- installing"
rmem=/proc/sys/net/core/rmem_max
rmem_found=$(cat $rmem)
rmem_writable=no
if "${sudo[@]}" sh -c "echo 212992 > $rmem" 2>/dev/null; then rmem_writable=yes; fi
set_rmem() { [[ $rmem_writable == yes ]] && "${sudo[@]}" sh -c "echo $1 > $rmem"; }
apt_get install -y --no-install-recommends "$deb" >/dev/null
scratch=$(mktemp -d)
cleanup() {
  apt_get remove -y kavren-vuvo >/dev/null || true
  set_rmem "$rmem_found" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

if [[ $rmem_writable == yes ]]; then
  [[ $(cat $rmem) -eq 4194304 ]] || fail "net.core.rmem_max is $(cat $rmem) after installing, not 4194304"
  set_rmem 8388608
  "${sudo[@]}" /var/lib/dpkg/info/kavren-vuvo.postinst configure
  [[ $(cat $rmem) -eq 8388608 ]] || fail "the postinst lowered a larger net.core.rmem_max to $(cat $rmem)"
  echo "postinst: net.core.rmem_max raised to 4194304 at install; a larger value left alone"
else
  echo "postinst: net.core.rmem_max cannot be written here; its application is not checked"
fi

out=$(/usr/bin/kavren-vuvo --self-test) || fail "--self-test exited with $?: $out"
[[ "$out" == "Kavren Vuvo self-test: OK" ]] || fail "--self-test printed: $out"
echo "$out"

for file in \
  /usr/share/kavren-vuvo/mapping/Kavren.midi.xml \
  /usr/share/kavren-vuvo/mapping/Kavren.script.js \
  /usr/share/kavren-vuvo/icons/org.kavren.Vuvo-idle-symbolic.svg \
  /usr/share/kavren-vuvo/icons/org.kavren.Vuvo-connected-symbolic.svg \
  /usr/share/kavren-vuvo/icons/org.kavren.Vuvo-dimmed-symbolic.svg \
  /usr/share/kavren-vuvo/icons/org.kavren.Vuvo-attention-symbolic.svg \
  /usr/share/kavren-vuvo/icons/org.kavren.Vuvo-error-symbolic.svg \
  /usr/share/icons/hicolor/symbolic/apps/org.kavren.Vuvo-attention-symbolic.svg \
  /usr/share/icons/hicolor/scalable/apps/org.kavren.Vuvo.svg \
  /usr/share/applications/org.kavren.Vuvo.desktop \
  /usr/share/metainfo/org.kavren.Vuvo.metainfo.xml \
  /usr/share/doc/kavren-vuvo/copyright \
  /usr/share/doc/kavren-vuvo/changelog.gz \
  /etc/ufw/applications.d/kavren-vuvo \
  /usr/lib/firewalld/services/kavren-vuvo.xml \
  /usr/libexec/kavren-vuvo-tray \
  /usr/share/man/man1/kavren-vuvo.1.gz \
  /usr/lib/systemd/user/kavren-vuvo.service; do
  [[ -f $file ]] || fail "missing after install: $file"
done
desktop-file-validate /usr/share/applications/org.kavren.Vuvo.desktop || fail "desktop entry does not validate"
appstreamcli validate --no-net /usr/share/metainfo/org.kavren.Vuvo.metainfo.xml ||
  fail "AppStream data does not validate"

# The program itself maps no Qt: only the tray executable does.
! ldd /usr/bin/kavren-vuvo | grep -qi libQt || fail "/usr/bin/kavren-vuvo links Qt"
grep -qx 'ExecStart=/usr/bin/kavren-vuvo --headless' /usr/lib/systemd/user/kavren-vuvo.service ||
  fail "the user service does not start /usr/bin/kavren-vuvo"
grep -qx 'StartLimitBurst=5' /usr/lib/systemd/user/kavren-vuvo.service ||
  fail "the user service has no start limit"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/user/kavren-vuvo.service || fail "the user service does not verify"
fi

echo "--- the installed program installs its mapping into a Mixxx folder"
home=$scratch/home
mkdir -p "$home/.mixxx"
run_headless() {
  env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$scratch" \
    /usr/bin/kavren-vuvo --headless </dev/null >"$scratch/run.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    [[ -f $home/.mixxx/controllers/Kavren.script.js ]] && break
    sleep 0.2
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
}
# The program would fall back to the source tree's copy of the mapping; hide it where the
# kernel lets us, so that only the installed copy can be the one found.
hidden=no
if "${sudo[@]}" unshare --mount true 2>/dev/null; then
  export -f run_headless
  export home scratch
  "${sudo[@]}" unshare --mount bash -c "mount -t tmpfs tmpfs '$source_dir/resources/mapping' && run_headless" &&
    hidden=yes
fi
[[ $hidden == yes ]] || run_headless
for name in Kavren.midi.xml Kavren.script.js; do
  cmp -s "/usr/share/kavren-vuvo/mapping/$name" "$home/.mixxx/controllers/$name" ||
    { cat "$scratch/run.log" >&2; fail "the installed program did not install $name"; }
done
grep -q "Mixxx mapping installed/updated in: Mixxx" "$scratch/run.log" ||
  { cat "$scratch/run.log" >&2; fail "no installation line in the log"; }
echo "mapping installed from /usr/share/kavren-vuvo/mapping (source tree copy hidden: $hidden)"

echo "package test: OK"
