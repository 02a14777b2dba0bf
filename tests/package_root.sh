#!/usr/bin/env bash
# dpkg --root of the gateway's package into a scratch root, in a mount namespace of its
# own: the scratch root's /usr is this machine's /usr under an overlay, so that the
# maintainer scripts find sh, adduser and deb-systemd-helper, while everything dpkg and
# the scripts write lands in the scratch directory. The scratch root has no running
# systemd (/run is empty), so the scripts call no systemctl and start nothing.
#   package_root.sh SCRATCH DEB ARCH
set -uo pipefail
scratch=$1 deb=$2 arch=$3
root=$scratch/sysroot

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ -z "${VESK_IN_NAMESPACE:-}" ]; then
  rm -rf "$root" "$scratch/upper" "$scratch/work"
  mkdir -p "$root"/{usr,etc/systemd/system,var/lib/dpkg/{info,updates,triggers},run,tmp,dev,proc} \
    "$scratch/upper" "$scratch/work"
  for d in bin sbin lib lib32 lib64 libx32; do
    [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$root/$d"
  done
  for f in passwd group shadow gshadow login.defs adduser.conf nsswitch.conf; do
    [ -f "/etc/$f" ] && cp -p "/etc/$f" "$root/etc/"
  done
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available" "$root/dev/null"
  VESK_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

mount -t overlay overlay \
  -o "lowerdir=/usr,upperdir=$scratch/upper,workdir=$scratch/work" "$root/usr" ||
  { echo "cannot mount an overlay here"; exit 77; }
mount --bind /dev/null "$root/dev/null" || exit 77

dpkg_root() { dpkg --root="$root" --force-depends --force-architecture "$@" </dev/null; }
native=$(dpkg --print-architecture)
[ "$arch" = "$native" ] || dpkg --root="$root" --add-architecture "$arch"
wants=$root/etc/systemd/system/multi-user.target.wants/ble_vesk.service
mask=$root/etc/systemd/system/ble_vesk.service

dpkg_root -i "$deb" || fail "dpkg -i failed"
grep -q '^ble-vesk:' "$root/etc/passwd" || fail "no system user ble-vesk"
grep -Eq '^ble-vesk:[^:]*:[0-9]+:$' "$root/etc/group" || fail "no group ble-vesk"
grep -Eq '^dialout:[^:]*:[0-9]+:(.*,)?ble-vesk(,.*)?$' "$root/etc/group" ||
  fail "ble-vesk is not in the serial line's group dialout"
uid=$(awk -F: '$1 == "ble-vesk" { print $3 }' "$root/etc/passwd")
[ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "ble-vesk is not a system user (uid $uid)"
[ "$(readlink "$wants")" = /usr/lib/systemd/system/ble_vesk.service ] ||
  [ "$(readlink "$wants")" = /lib/systemd/system/ble_vesk.service ] ||
  fail "not enabled: $wants -> $(readlink "$wants")"
[ -x "$root/usr/bin/ble_vesk" ] || fail "no /usr/bin/ble_vesk in the scratch root"
[ -e /usr/bin/ble_vesk ] && [ "$(stat -c %i /usr/bin/ble_vesk)" = "$(stat -c %i "$root/usr/bin/ble_vesk")" ] &&
  fail "the scratch root's program is this machine's"

# A second configure (an upgrade of the same version) keeps one user and the link.
dpkg_root -i "$deb" || fail "dpkg -i over the installed package failed"
[ "$(grep -c '^ble-vesk:' "$root/etc/passwd")" = 1 ] || fail "the upgrade made a second user"
[ -L "$wants" ] || fail "the upgrade lost the enablement"

dpkg_root --remove ble-vesk || fail "dpkg --remove failed"
[ -e "$root/usr/bin/ble_vesk" ] && fail "the program is still there after removal"
[ "$(readlink "$mask")" = /dev/null ] || fail "the removed unit is not masked"
[ -f "$root/etc/ble_vesk/ble_vesk.env" ] || fail "removal took the configuration files"

dpkg_root --purge ble-vesk || fail "dpkg --purge failed"
[ -L "$wants" ] || [ -e "$wants" ] && fail "purge left $wants"
[ -L "$mask" ] && fail "purge left the mask $mask"
[ -e "$root/etc/ble_vesk" ] && fail "purge left /etc/ble_vesk: $(ls -A "$root/etc/ble_vesk")"
left=$(grep -rl ble_vesk "$root/var/lib/systemd" 2>/dev/null)
[ -z "$left" ] || fail "purge left deb-systemd-helper state: $left"
dangling=$(find "$root/etc/systemd" -xtype l 2>/dev/null)
[ -z "$dangling" ] || fail "dangling links after purge: $dangling"

[ "$failures" -eq 0 ] && echo "scratch root: install, upgrade, remove and purge as expected"
exit $((failures > 0))
