#!/usr/bin/env bash
# Gets everything the sequencer VM needs, once: qemu and busybox from Debian, the kernel that
# this machine's Debian release ships (its sound and 9p modules; the host kernel has none), and
# a busybox initramfs. Everything downloaded or built stays in the cache folder, so later runs
# only check that it is there. Prints "kernel PATH", "initramfs PATH" and, on its last line, the
# cache folder.
# Usage: scripts/vm/prepare.sh
#   cache: $KAVREN_VM_CACHE, default build-vm/RELEASE in the checkout (build-vm/bookworm,
#   build-vm/trixie): a checkout shared with a Debian root of another release (debian-root.sh)
#   keeps each release's kernel apart, and a cache made by one release is refused by another.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
cache=${KAVREN_VM_CACHE:-$root/build-vm/$codename}
mkdir -p "$cache"

# Parallel runs (ctest -j) prepare one at a time; the second finds the work done.
exec 9>"$cache/.prepare.lock"
flock 9

# The guest chroots into this machine's root folder: its programs must run on the kernel this
# release ships, so a cache serves one release only.
if [[ -f "$cache/release" ]]; then
  made_by=$(cat "$cache/release")
  if [[ "$made_by" != "$codename" ]]; then
    echo "prepare: $cache holds the VM of Debian $made_by, this is $codename;" \
      "set KAVREN_VM_CACHE to another folder" >&2
    exit 1
  fi
else
  echo "$codename" >"$cache/release"
fi

# --- Host tools -----------------------------------------------------------------------------
packages=(qemu-system-x86 busybox-static alsa-utils cpio kmod xz-utils)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

# --- Guest kernel ---------------------------------------------------------------------------
# The package the linux-image-amd64 metapackage points at is the kernel this release ships.
# A cached kernel is kept even when the archive has moved on, so runs stay offline-capable.
# Only the package is kept, plus the few files the VM needs, unpacked from it (all modules
# unpacked would take 400 MB).
kernel_dir=$(ls -d "$cache"/kernel/linux-image-*-amd64 2>/dev/null | head -n 1 || true)
if [[ -z "$kernel_dir" || ! -f "$kernel_dir/.complete" ]]; then
  image=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [[ -z "$image" ]]; then
    apt-get update -qq >&2 || true
    image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  fi
  [[ -n "$image" ]] || { echo "prepare: cannot tell which kernel Debian ships" >&2; exit 1; }
  kernel_dir=$cache/kernel/$image
  rm -rf "$kernel_dir" && mkdir -p "$kernel_dir"
  echo "Downloading $image" >&2
  # As root, apt would warn that its sandbox user cannot write here.
  sandbox=()
  [[ $(id -u) -ne 0 ]] || sandbox=(-o APT::Sandbox::User=root)
  # Package lists older than the archive name a kernel it no longer has: refresh and retry.
  if ! (cd "$kernel_dir" && apt-get download -qq "${sandbox[@]}" "$image" >&2); then
    apt-get update -qq >&2 || true
    image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    rm -rf "$kernel_dir" && kernel_dir=$cache/kernel/$image && mkdir -p "$kernel_dir"
    (cd "$kernel_dir" && apt-get download -qq "${sandbox[@]}" "$image" >&2)
  fi
  touch "$kernel_dir/.complete"
fi
deb=$(ls "$kernel_dir"/*.deb)
# Only the kernel and the modules the VM loads are unpacked (all modules would take 400 MB),
# each where the package keeps it: lib/modules/ (Debian 12) or usr/lib/modules/ (Debian 13),
# compressed (.ko.xz) or not.
unpacked=$kernel_dir/root
if [[ ! -f "$kernel_dir/contents" ]]; then
  dpkg-deb --fsys-tarfile "$deb" | tar -t >"$kernel_dir/contents.tmp"
  mv "$kernel_dir/contents.tmp" "$kernel_dir/contents"
fi
unpack() {
  mkdir -p "$unpacked"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked" "$@"
}
vmlinuz_path=$(grep -m1 -E '^\./boot/vmlinuz-' "$kernel_dir/contents")
modules_path=$(grep -m1 -E '^\./(usr/)?lib/modules/[^/]+/$' "$kernel_dir/contents")
[[ -n "$vmlinuz_path" && -n "$modules_path" ]] ||
  { echo "prepare: no kernel or no modules in $deb" >&2; exit 1; }
[[ -f "$unpacked/$vmlinuz_path" ]] || unpack "$vmlinuz_path"
release=$(basename "$modules_path")
vmlinuz=$(cd "$unpacked" && realpath "$vmlinuz_path")

# --- Initramfs: busybox, the modules in load order, and our init ------------------------------
# What mounting the host's folders over 9p needs; sound (the sequencer, the dummy "Midi
# Through" client, and a dummy sound card for Mixxx's audio: the high resolution timer and
# snd-dummy); Bluetooth with two virtual controllers (hci_vhci, which btvirt drives) and what
# the stack needs: rfkill, crc16, elliptic-curve Diffie-Hellman for LE security, AES-CMAC, and
# the kernel crypto sockets (af_alg, algif_*) that btvirt's emulated controllers compute with;
# loaded only for kavren.bluetooth=1. The crypto modules are asked for by name at run time, so
# they are listed; everything else a module needs comes from its own `depends` (modinfo) and is
# loaded before it. A module the kernel has built in, or that this kernel no longer has (6.12
# has no fscache module: netfs took it in), is simply absent.
share_modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p)
sound_modules=(soundcore snd snd-timer snd-seq-device snd-seq snd-seq-dummy snd-pcm snd-hrtimer
  snd-dummy)
bluetooth_modules=(rfkill crc16 ecc ecdh_generic ecb cmac bluetooth hci_vhci af_alg algif_hash
  algif_skcipher)
# Named after what made it, so that checkouts with another init or module list, sharing the
# cache, each keep their own instead of remaking one file in turn under each other's VMs.
stamp=$(cat "$here/init" "$0" | sha256sum | cut -c1-16)
initramfs=$cache/initramfs-$release-$stamp.cpio.gz
if [[ ! -f "$initramfs" ]]; then
  # A module's file in the package, by its name: dashes and underscores are the same to the
  # kernel, and modinfo's depends gives the underscored form.
  packaged() {
    local dashed=${1//_/-} underscored=${1//-/_}
    grep -E "/($dashed|$underscored)\.ko(\.xz|\.zst)?\$" "$kernel_dir/contents" |
      grep -m1 -F "${modules_path}kernel/"
  }
  # The listed modules in one pass over the package; what they depend on beyond them, later.
  listed=()
  for name in "${share_modules[@]}" "${sound_modules[@]}" "${bluetooth_modules[@]}"; do
    path=$(packaged "$name") && [[ ! -f "$unpacked/$path" ]] && listed+=("$path")
  done
  builtin_path=${modules_path}modules.builtin
  [[ -f "$unpacked/$builtin_path" ]] || ! grep -qxF "$builtin_path" "$kernel_dir/contents" ||
    listed+=("$builtin_path")
  if ((${#listed[@]} > 0)); then unpack "${listed[@]}"; fi
  staging=$cache/initramfs-staging
  rm -rf "$staging"
  mkdir -p "$staging"/{bin,dev,proc,sys,host,modules/share,modules/sound,modules/bluetooth,ko}
  cp /bin/busybox "$staging/bin/busybox"
  cp "$here/init" "$staging/init"
  chmod 755 "$staging/init"
  # Each module once, after what it depends on: a module already placed by an earlier group
  # (the share group is always loaded, and first) is not placed again.
  declare -A placed=() counts=()
  place() {
    local group=$1 name=$2 key=${2//-/_} path ko dep n
    [[ -z "${placed[$key]:-}" ]] || return 0
    placed[$key]=1
    path=$(packaged "$name") || return 0
    [[ -f "$unpacked/$path" ]] || unpack "$path"
    ko=$staging/ko/$key.ko
    case "$path" in
      *.ko.xz) xz -dc "$unpacked/$path" >"$ko" ;;
      *.ko.zst) zstd -qdc "$unpacked/$path" >"$ko" ;;
      *) cp "$unpacked/$path" "$ko" ;;
    esac
    for dep in $(modinfo -F depends "$ko" | tr ',' ' '); do place "$group" "$dep"; done
    n=$((${counts[$group]:-0} + 1))
    counts[$group]=$n
    mv "$ko" "$staging/modules/$group/$(printf %02d $n)-$key.ko"
  }
  for name in "${share_modules[@]}"; do place share "$name"; done
  for name in "${sound_modules[@]}"; do place sound "$name"; done
  for name in "${bluetooth_modules[@]}"; do place bluetooth "$name"; done
  for needed in 9p snd_seq bluetooth hci_vhci; do
    ls "$staging"/modules/*/*-"$needed.ko" >/dev/null 2>&1 ||
      grep -qE "/(${needed//_/-}|$needed)\.ko\$" "$unpacked/$builtin_path" 2>/dev/null ||
      { echo "prepare: the kernel $release has no module $needed" >&2; exit 1; }
  done
  rmdir "$staging/ko"
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs.tmp"
  mv "$initramfs.tmp" "$initramfs"
  rm -rf "$staging"
fi
# Those no checkout has asked for in a week go.
find "$cache" -maxdepth 1 -name 'initramfs-*.cpio.gz' -mtime +7 -delete
touch "$initramfs"

echo "kernel $vmlinuz"
echo "initramfs $initramfs"
echo "$cache"
