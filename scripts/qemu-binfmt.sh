#!/usr/bin/env bash
# Lets this machine run programs of another architecture through qemu-user, as Debian's
# qemu-user-static package sets it up: the package is installed when missing, and its binfmt
# entry for the architecture is registered with the kernel when it is not (a container without
# systemd-binfmt never registers it by itself). The entry opens its interpreter at once (flag F),
# so it also works inside Debian roots that do not hold qemu. Changes nothing else.
# Usage: scripts/qemu-binfmt.sh ARCH    (a Debian architecture: arm64, armhf, riscv64, ...)
set -euo pipefail
arch=${1:?usage: $0 ARCH}
case "$arch" in
  arm64) qemu=aarch64 ;;
  armhf | armel) qemu=arm ;;
  riscv64 | s390x) qemu=$arch ;;
  ppc64el) qemu=ppc64le ;;
  *) echo "qemu-binfmt: no qemu-user entry known for '$arch'" >&2; exit 2 ;;
esac
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
binfmt=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-$qemu.conf

if [[ ! -f $conf ]]; then
  echo "Installing: qemu-user-static" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends qemu-user-static >&2
fi
[[ -f $binfmt/register ]] || "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
if [[ ! -f $binfmt/qemu-$qemu ]]; then
  # Two callers at once: the second one's write fails because the entry is there.
  "${sudo[@]}" sh -c "cat '$conf' > '$binfmt/register'" 2>/dev/null || [[ -f $binfmt/qemu-$qemu ]]
fi
grep -qx enabled "$binfmt/qemu-$qemu" || { echo "qemu-binfmt: the qemu-$qemu entry is disabled" >&2; exit 1; }
