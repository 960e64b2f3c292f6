# shellcheck shell=bash
# The recipe of the emulated i386 machine's disk image, and its making.
# Sourced by test-machines/i386-machine, not run. A hash of this file names the
# image in the cache, so any change here makes a new image.
#
# The image: Debian 12 i386 (variant minbase) with the 686-pae kernel, Wine 8
# (wine32), what Mesa's software OpenGL (llvmpipe) and Wine's X11 driver
# load, an ssh server, and a Wine prefix made once (its first start takes
# minutes under emulation). It holds no key: the machine gets its ssh keys
# from the folder of each start. Kept as a folder in the cache:
#   disk.img      the root file system (ext4, sparse)
#   vmlinuz       the root's own kernel
#   initrd.img    a small initramfs: busybox loads the modules the root file
#                 system needs, mounts it and hands over to busybox init
#   image.txt     what it is, and the Debian packages in it
# Its variables are read by test-machines/i386-machine.
# shellcheck disable=SC2034

# What the image holds besides Debian's minimal system. Only Depends are
# followed (mmdebstrap installs no Recommends): Wine's X11 driver loads the
# X extension libraries below by name, so they are named here.
i386_image_packages=(linux-image-686-pae busybox-static openssh-server wine wine32
  libgl1 libglx-mesa0 libgl1-mesa-dri libxrender1 libxrandr2 libxi6 libxcursor1
  libxcomposite1 libxinerama1 libxfixes3 libxxf86vm1)

# The kernel modules that mounting the root file system needs, loaded by the
# initramfs with what they depend on; crc32c is the checksum ext4 asks the
# kernel's crypto layer for, which modules.dep does not name.
i386_image_boot_modules=(virtio_pci virtio_blk crc32c_generic ext4)

# The machine's Wine: the environment of every Wine process in it. No Mono or
# Gecko installers, no menu entries, no debug messages.
i386_image_wine_environment=(HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all
  'WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d' LANG=C.UTF-8
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin)

i386_image_recipe=$(realpath "${BASH_SOURCE[0]}")

# The name of the image's folder: the Debian release and the recipe's hash.
i386_image_name() {
  echo "debian12-i386-$(sha256sum "$i386_image_recipe" | cut -c1-12)"
}

# Writes the files of the machine's own set-up into root $1: busybox init
# running the start-up that each start of the machine brings along (see
# test-machines/guest.sh), the ssh server's settings, no host keys.
i386_image_configure() {
  local dir=$1
  cat >"$dir/etc/inittab" <<'EOF'
# busybox init: the start-up, then nothing but reaping orphans.
::sysinit:/etc/kelpo/init
EOF
  mkdir -p "$dir/etc/kelpo"
  cat >"$dir/etc/kelpo/init" <<'EOF'
#!/bin/sh
# The first step of the emulated machine's start: the kernel's file systems,
# the drivers of the shared folders and the network, then the start-up that
# this start of the machine brought along in its folder (mount tag "state").
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
modprobe -a virtio_net 9pnet_virtio 9p
mkdir -p /run/kelpo/state
if mount -t 9p -o trans=virtio,version=9p2000.L,ro state /run/kelpo/state; then
  exec /bin/bash /run/kelpo/state/guest.sh boot
fi
echo "kelpo-i386: no start-up folder (mount tag state)" >/dev/console
EOF
  chmod 0755 "$dir/etc/kelpo/init"
  mkdir -p "$dir/host"
  cat >"$dir/etc/ssh/sshd_config.d/kelpo.conf" <<'EOF'
# Only root, only with the key of this start of the machine (the host keys
# and the authorised key come from the start's folder); nothing forwarded.
HostKey /run/kelpo/ssh/host_key
AuthorizedKeysFile /run/kelpo/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
X11Forwarding no
AllowTcpForwarding no
AllowStreamLocalForwarding no
AllowAgentForwarding no
PermitTunnel no
PrintMotd no
PrintLastLog no
EOF
  rm -f "$dir"/etc/ssh/ssh_host_*
  rm -f "$dir/var/cache/apt/archives/"*.deb
  echo kelpo-i386 >"$dir/etc/hostname"
}

# Makes the initramfs $2 of root $1: the root's busybox and the modules
# i386_image_boot_modules names with what they depend on (modules.dep),
# uncompressed, in the order they load.
i386_image_initramfs() {
  local dir=$1 out=$2 kernel stage module
  kernel=$(basename "$(ls -d "$dir"/lib/modules/*)")
  stage=$(mktemp -d)
  mkdir -p "$stage/bin" "$stage/dev" "$stage/proc" "$stage/root" "$stage/modules"
  # The console the kernel gives the initramfs' init.
  mknod -m 0600 "$stage/dev/console" c 5 1
  cp "$dir/bin/busybox" "$stage/bin/busybox"
  # Each module after what it needs: modules.dep lists a module's needs so
  # that the last one loads first.
  awk -v want="${i386_image_boot_modules[*]}" '
    { name = $1; sub(/:$/, "", name); path[base(name)] = name
      deps[base(name)] = ""; for (i = NF; i >= 2; i--) deps[base(name)] = deps[base(name)] " " base($i) }
    function base(p) { sub(/.*\//, "", p); sub(/\.ko.*/, "", p); gsub(/-/, "_", p); return p }
    function load(m,   n, d, i) {
      if (m in done) return; done[m] = 1
      n = split(deps[m], d, " "); for (i = 1; i <= n; i++) load(d[i])
      if (m in path) print path[m]
    }
    END { n = split(want, w, " "); for (i = 1; i <= n; i++) load(w[i]) }' \
    "$dir/lib/modules/$kernel/modules.dep" >"$stage/modules/order"
  while read -r module; do
    case $module in
      *.xz) xz -dc "$dir/lib/modules/$kernel/$module" ;;
      *) cat "$dir/lib/modules/$kernel/$module" ;;
    esac >"$stage/modules/$(basename "${module%.xz}")"
  done <"$stage/modules/order"
  sed -i 's|.*/||; s|\.xz$||' "$stage/modules/order"
  cat >"$stage/init" <<'EOF'
#!/bin/busybox sh
# Loads the modules the root file system needs, mounts it and starts its init.
/bin/busybox mount -t devtmpfs devtmpfs /dev
while read -r module; do
  /bin/busybox insmod "/modules/$module"
done </modules/order
for _ in $(/bin/busybox seq 100); do
  [ -b /dev/vda ] && break
  /bin/busybox sleep 0.1
done
/bin/busybox mount -t ext4 -o rw /dev/vda /root || exec /bin/busybox sh
/bin/busybox mount --move /dev /root/dev
exec /bin/busybox switch_root /root /bin/busybox init
EOF
  chmod 0755 "$stage/init"
  (cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out"
  rm -rf "$stage"
}

# The start-up of the image's one preparing start (in place of
# test-machines/guest.sh): makes the Wine prefix, Wine's first start (minutes
# under emulation; run through qemu-i386-static on this machine, Wine did not
# get far), sets its drive Z: to the shared folder /host, where the machine
# sees this machine's /, so a Windows path or a drive-relative one (/tmp/x)
# names the same file as under Wine here, and powers the machine off.
i386_image_prepare_script() {
  echo '#!/bin/bash'
  printf 'wine_environment=(%s)\n' "$(printf '%q ' "${i386_image_wine_environment[@]}")"
  cat <<'EOF'
if env -i "${wine_environment[@]}" /bin/sh -c 'wineboot -i && wineserver -w'; then
  ln -sfn /host /root/.wine/dosdevices/z:
  sync
  echo "kelpo-i386: prepared"
fi
busybox poweroff -f
EOF
}

# Packs the root of build folder $1 into $1/image: kernel, initramfs, disk.
i386_image_pack() {
  local stage=$1 used
  mkdir -p "$stage/image"
  cp "$(ls "$stage"/root/boot/vmlinuz-* | head -n 1)" "$stage/image/vmlinuz"
  i386_image_initramfs "$stage/root" "$stage/image/initrd.img"
  {
    echo "The emulated i386 machine of the Kelpo viewer, made by test-machines/i386-machine image"
    echo "from $(i386_image_name), with these Debian packages:"
    awk -v RS= -F '\n' '/\nStatus: install ok installed/ {
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Package: /) p = substr($i, 10)
          if ($i ~ /^Version: /) v = substr($i, 10)
        }
        print p, v }' "$stage/root/var/lib/dpkg/status" | sort
  } >"$stage/image/image.txt"
  # The root's size and 2 GB for what runs write (the file is sparse).
  used=$(du -sm "$stage/root" | cut -f1)
  mke2fs -q -t ext4 -L kelpo-i386 -d "$stage/root" "$stage/image/disk.img" "$((used + 2048))M"
}
