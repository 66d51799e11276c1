#!/usr/bin/env bash
# A Debian root folder of one release, made once with mmdebstrap from Debian's archive and kept
# outside the checkout, so that later runs (and clean clones) find it ready. Its apt sources are
# its own: this machine's sources and packages are never touched, except that mmdebstrap itself
# is installed here when missing.
#
# Usage: scripts/debian-root.sh RELEASE [ARCH]       prints the root's path on its last line
#        scripts/debian-root.sh --run [--scratch] RELEASE [ARCH] -- COMMAND [ARGUMENT...]
#   RELEASE  bookworm (Debian 12) or trixie (Debian 13); ARCH defaults to this machine's.
#            ARCH may be another architecture (arm64: its programs run under qemu-user, see
#            scripts/qemu-binfmt.sh) or NATIVE+FOREIGN (amd64+arm64), a root of this machine's
#            architecture whose dpkg also takes FOREIGN packages, for cross builds. Development
#            packages of two architectures often cannot be installed side by side, which is why
#            a cross root is a root of its own and never the plain one.
#   --run    runs COMMAND inside the root, as root, in a private mount namespace: the checkout is
#            bound at the same path (so build folders work from both sides), /tmp is the
#            root's own, /proc, /sys and /dev are the machine's. The command's folder is the
#            current one.
#   --scratch  the root is seen through an overlay whose changes vanish when COMMAND ends (to
#            install a package and check it without leaving it behind in a shared root).
# The root lives in $KAVREN_ROOTS/RELEASE-ARCH (default /var/cache/kavren-vuvo/roots). A root
# whose making was interrupted is made again from scratch; two callers making the same root wait
# for each other.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/.." && pwd)
roots=${KAVREN_ROOTS:-/var/cache/kavren-vuvo/roots}

run=0
scratch=0
if [[ "${1:-}" == --run ]]; then
  run=1
  shift
  if [[ "${1:-}" == --scratch ]]; then
    scratch=1
    shift
  fi
fi
release=${1:-}
[[ -n "$release" ]] || { echo "usage: $0 [--run] RELEASE [ARCH] [-- COMMAND...]" >&2; exit 2; }
shift
arch=$(dpkg --print-architecture)
if [[ $# -gt 0 && "$1" != -- ]]; then
  arch=$1
  shift
fi
[[ "${1:-}" != -- ]] || shift
case "$release" in
  bookworm | trixie) ;;
  *) echo "debian-root: unknown release '$release' (bookworm or trixie)" >&2; exit 2 ;;
esac

native=${arch%%+*}
foreign=
[[ "$arch" != *+* ]] || foreign=${arch#*+}
[[ "$native" =~ ^[a-z0-9]+$ && "$foreign" =~ ^[a-z0-9]*$ ]] ||
  { echo "debian-root: bad architecture '$arch'" >&2; exit 2; }

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
root=$roots/$release-$arch

make_root() {
  if ! command -v mmdebstrap >/dev/null; then
    echo "Installing: mmdebstrap" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      mmdebstrap >&2
  fi
  # Programs of another architecture (maintainer scripts included) run through qemu-user.
  if [[ "$native" != "$(dpkg --print-architecture)" ]]; then "$here/qemu-binfmt.sh" "$native" >&2; fi
  "${sudo[@]}" rm -rf "$root.tmp"
  local mirror=http://deb.debian.org/debian security=http://deb.debian.org/debian-security
  echo "Making a $release root for $arch in $root (a few minutes, once)" >&2
  # A private sources list: the root's own, written into it by mmdebstrap.
  "${sudo[@]}" mmdebstrap --quiet --variant=apt --architectures="$native${foreign:+,$foreign}" \
    --include=ca-certificates,sudo,make,git \
    "$release" "$root.tmp" \
    "deb $mirror $release main" "deb $mirror $release-updates main" \
    "deb $security $release-security main" >&2
  "${sudo[@]}" mv "$root.tmp" "$root"
}

if [[ ! -x "$root/usr/bin/apt-get" ]]; then
  "${sudo[@]}" mkdir -p "$roots"
  exec {lock}>"$roots/.$release-$arch.lock"
  flock "$lock"
  [[ -x "$root/usr/bin/apt-get" ]] || make_root
  exec {lock}>&-
fi
# A root of another architecture needs qemu-user again after this machine restarts.
if [[ "$native" != "$(dpkg --print-architecture)" ]]; then "$here/qemu-binfmt.sh" "$native" >&2; fi

if [[ $run -eq 0 ]]; then
  echo "$root"
  exit 0
fi
[[ $# -gt 0 ]] || { echo "debian-root: --run needs a command after --" >&2; exit 2; }

# The mounts live in a namespace of their own and vanish with it, so nothing is left mounted
# in the root when the command ends or is killed.
quote() { printf "'%s' " "${1//\'/\'\\\'\'}"; }
inner="set -e
mount --make-rprivate /
"
if [[ $scratch -eq 1 ]]; then
  # The overlay's layers live on a tmpfs mounted over /mnt in this namespace only: they go when
  # the namespace goes, and nothing is written beside the root.
  inner+="mount -t tmpfs scratch /mnt
mkdir /mnt/upper /mnt/work
root=$(quote "$root")
mount -t overlay overlay -o lowerdir=\"\$root\",upperdir=/mnt/upper,workdir=/mnt/work \"\$root\"
"
fi
inner+="mkdir -p $(quote "$root$checkout")
mount --rbind $(quote "$checkout") $(quote "$root$checkout")
mount -t proc proc $(quote "$root/proc")
mount --rbind /sys $(quote "$root/sys")
mount --rbind /dev $(quote "$root/dev")
mount -t tmpfs -o mode=1777 tmp $(quote "$root/tmp")
cp /etc/resolv.conf $(quote "$root/etc/resolv.conf") 2>/dev/null || true
exec chroot $(quote "$root") /usr/bin/env -i HOME=/root TERM=\"\${TERM:-dumb}\" \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 CI=\"\${CI:-}\" \
  /bin/sh -c 'cd \"\$0\" && exec \"\$@\"' $(quote "$PWD") $(for a in "$@"; do quote "$a"; done)"
exec "${sudo[@]}" unshare --mount --propagation private /bin/sh -c "$inner"
