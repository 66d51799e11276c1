#!/usr/bin/env bash
# Gets everything the sequencer VM needs, once: qemu and busybox from Debian, the kernel that
# Debian 12 ships (its sound and 9p modules; the host kernel has none), and a busybox
# initramfs. Everything downloaded or built stays in the cache folder, so later runs only
# check that it is there. Prints the cache folder on its last line.
# Usage: scripts/vm/prepare.sh   (cache: $KAVREN_VM_CACHE, default build-vm/ in the checkout)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${KAVREN_VM_CACHE:-$root/build-vm}
mkdir -p "$cache"

# Parallel runs (ctest -j) prepare one at a time; the second finds the work done.
exec 9>"$cache/.prepare.lock"
flock 9

# --- Host tools -----------------------------------------------------------------------------
packages=(qemu-system-x86 busybox-static alsa-utils cpio)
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
# The package the linux-image-amd64 metapackage points at is the kernel Debian 12 ships.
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
# Unpacked again whenever this list changes, so an older cache gains what a new stage needs.
unpacked=('./boot/vmlinuz-*' './lib/modules/*/kernel/sound/*' './lib/modules/*/kernel/net/9p/*'
  './lib/modules/*/kernel/fs/9p/*' './lib/modules/*/kernel/fs/netfs/*'
  './lib/modules/*/kernel/fs/fscache/*' './lib/modules/*/kernel/drivers/virtio/*'
  './lib/modules/*/kernel/net/bluetooth/bluetooth.ko' './lib/modules/*/kernel/net/rfkill/*'
  './lib/modules/*/kernel/drivers/bluetooth/hci_vhci.ko' './lib/modules/*/kernel/lib/crc16.ko'
  './lib/modules/*/kernel/crypto/*')
if [[ ! -d "$kernel_dir/root" || "$(cat "$kernel_dir/root/.unpacked" 2>/dev/null)" != "${unpacked[*]}" ]]; then
  rm -rf "$kernel_dir/root.tmp" "$kernel_dir/root"
  mkdir -p "$kernel_dir/root.tmp"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir/root.tmp" --wildcards "${unpacked[@]}"
  printf '%s' "${unpacked[*]}" >"$kernel_dir/root.tmp/.unpacked"
  mv "$kernel_dir/root.tmp" "$kernel_dir/root"
fi
release=$(basename "$(ls -d "$kernel_dir"/root/lib/modules/*)")
vmlinuz=$kernel_dir/root/boot/vmlinuz-$release
[[ -f "$vmlinuz" ]] || { echo "prepare: $vmlinuz missing" >&2; exit 1; }

# --- Initramfs: busybox, the modules in load order, and our init ------------------------------
# Sound first (soundcore → snd → snd-timer → snd-seq-device → snd-seq, then the dummy
# "Midi Through" client, then a dummy sound card for Mixxx's audio: snd-pcm, the high
# resolution timer and snd-dummy), then what mounting the host's folders over 9p needs. A
# module the kernel has built in is simply absent here.
sound_modules=(soundcore snd snd-timer snd-seq-device snd-seq snd-seq-dummy snd-pcm snd-hrtimer
  snd-dummy)
share_modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p)
# Bluetooth with two virtual controllers (hci_vhci, which btvirt drives) and what the stack
# needs: rfkill, crc16, elliptic-curve Diffie-Hellman for LE security, AES-CMAC, and the
# kernel crypto sockets (af_alg, algif_*) that btvirt's emulated controllers compute with.
# Loaded only for kavren.bluetooth=1.
bluetooth_modules=(rfkill crc16 ecc ecdh_generic ecb cmac bluetooth hci_vhci af_alg algif_hash
  algif_skcipher)
initramfs=$cache/initramfs-$release.cpio.gz
stamp=$(cat "$here/init" "$0" | sha256sum | cut -c1-16)
if [[ ! -f "$initramfs" || "$(cat "$initramfs.stamp" 2>/dev/null)" != "$stamp" ]]; then
  staging=$cache/initramfs-staging
  rm -rf "$staging"
  mkdir -p "$staging"/{bin,dev,proc,sys,host,modules/sound,modules/share,modules/bluetooth}
  cp /bin/busybox "$staging/bin/busybox"
  cp "$here/init" "$staging/init"
  chmod 755 "$staging/init"
  modules=$kernel_dir/root/lib/modules/$release
  copy_modules() {
    local group=$1 n=0 name file
    shift
    for name in "$@"; do
      file=$(find "$modules/kernel" \( -name "$name.ko*" -o -name "${name//-/_}.ko*" \) | head -n 1)
      [[ -n "$file" ]] || continue
      n=$((n + 1))
      case "$file" in
        *.ko.xz) xz -dc "$file" >"$staging/modules/$group/$(printf %02d $n)-$name.ko" ;;
        *.ko.zst) zstd -qdc "$file" >"$staging/modules/$group/$(printf %02d $n)-$name.ko" ;;
        *) cp "$file" "$staging/modules/$group/$(printf %02d $n)-$name.ko" ;;
      esac
    done
  }
  copy_modules sound "${sound_modules[@]}"
  copy_modules share "${share_modules[@]}"
  copy_modules bluetooth "${bluetooth_modules[@]}"
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initramfs.tmp"
  mv "$initramfs.tmp" "$initramfs"
  echo "$stamp" >"$initramfs.stamp"
  rm -rf "$staging"
fi

ln -sf "$vmlinuz" "$cache/vmlinuz"
ln -sf "$initramfs" "$cache/initramfs.cpio.gz"
echo "$cache"
