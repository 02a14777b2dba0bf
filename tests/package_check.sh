#!/usr/bin/env bash
# What the install rules put on a board, checked in a scratch directory.
#   package_check.sh deb ...      cpack's .deb unpacked with dpkg -x: files, service unit,
#                                 modes, conffiles and control fields
#   package_check.sh install ...  cmake --install to a scratch prefix; a second install
#                                 keeps the edited configuration files
# Options: --build DIR --scratch DIR --version V --sample FILE [--cpack P] [--cmake P]
#          [--arch DEB_ARCH] [--emulator "CMD"] [--sim]
set -uo pipefail

mode=$1
shift
build="" scratch="" version="" sample="" cpack=cpack cmake=cmake arch="" emulator="" sim=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --cpack) cpack=$2; shift 2 ;;
    --cmake) cmake=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --sim) sim=1; shift ;;
    *) echo "package_check: unknown option '$1'" >&2; exit 2 ;;
  esac
done
read -ra run_prefix <<<"$emulator"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_eq() { [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"; }
# Runs a command quietly; on failure shows its output and stops the check.
run_logged() {
  local log=$scratch/$1.log
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$* failed"; finish; }
}
finish() {
  [ "$failures" -eq 0 ] && echo "package_check $mode: all checks passed"
  exit $((failures > 0))
}

# check_tree ROOT BINDIR CONFDIR UNITDIR: the program, the unit and the configuration
# directory it names, as seen from the board (paths without ROOT) and stored under ROOT.
check_tree() {
  local root=$1 bin=$2 conf=$3 unit=$1$4/ble_vesk.service
  [ -f "$unit" ] || { fail "no unit file $unit"; return; }
  unit_value() { sed -n "s/^$1=//p" "$unit"; }
  check_eq ExecStart "$bin/ble_vesk" "$(unit_value ExecStart)"
  check_eq WorkingDirectory "$conf" "$(unit_value WorkingDirectory)"
  check_eq EnvironmentFile "$conf/ble_vesk.env" "$(unit_value EnvironmentFile)"
  check_eq Restart on-failure "$(unit_value Restart)"
  check_eq KillSignal SIGINT "$(unit_value KillSignal)"
  cmp -s "$sample" "$root$conf/vesk_ini.cfg" ||
    fail "$root$conf/vesk_ini.cfg is missing or not the sample $sample"
  check_eq "mode of ble_vesk.env" 600 "$(stat -c %a "$root$conf/ble_vesk.env" 2>&1)"
  check_eq "ble_vesk --version" "ble_vesk $version" \
    "$("${run_prefix[@]}" "$root$bin/ble_vesk" --version 2>&1)"
  if [ "$sim" -eq 1 ]; then
    [ -x "$root$bin/ble_vesk_sim" ] || fail "no simulator beside the gateway in $root$bin"
  fi
}

rm -rf "$scratch"
mkdir -p "$scratch"

case "$mode" in
  deb)
    [ -n "$arch" ] || arch=$(dpkg --print-architecture)
    run_logged cpack bash -c 'cd "$1" && "$2" -G DEB -B "$3"' _ "$build" "$cpack" "$scratch/out"
    deb=$scratch/out/ble-vesk_${version}_${arch}.deb
    [ -f "$deb" ] || { fail "no $deb; cpack wrote: $(ls "$scratch/out")"; finish; }

    check_eq Package ble-vesk "$(dpkg-deb -f "$deb" Package)"
    check_eq Version "$version" "$(dpkg-deb -f "$deb" Version)"
    check_eq Architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libpaho-mqtt1.3 libcjson1 libssl3; do
      tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qx "$lib" ||
        fail "Depends lacks $lib: $depends"
    done
    run_logged control dpkg-deb -e "$deb" "$scratch/control"
    check_eq conffiles "/etc/ble_vesk/ble_vesk.env /etc/ble_vesk/vesk_ini.cfg" \
      "$(sort "$scratch/control/conffiles" | tr '\n' ' ' | sed 's/ $//')"
    for script in postinst prerm; do
      [ -x "$scratch/control/$script" ] && sh -n "$scratch/control/$script" ||
        fail "maintainer script $script missing, not executable or not valid sh"
    done
    check_eq "ble_vesk.env in the package" "-rw------- root/root" \
      "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/ble_vesk/ble_vesk.env" { print $1, $2 }')"

    run_logged unpack dpkg -x "$deb" "$scratch/root"
    check_tree "$scratch/root" /usr/bin /etc/ble_vesk /usr/lib/systemd/system
    ;;
  install)
    prefix=$scratch/prefix
    conf=$prefix/etc/ble_vesk
    run_logged install "$cmake" --install "$build" --prefix "$prefix"
    check_tree "" "$prefix/bin" "$conf" "$prefix/lib/systemd/system"

    echo "VESK_AUTO:0*" >>"$conf/vesk_ini.cfg"
    echo "BLE_VESK_MQTT_PASSWORD=site-secret" >>"$conf/ble_vesk.env"
    cp "$conf/vesk_ini.cfg" "$conf/ble_vesk.env" "$scratch/"
    run_logged reinstall "$cmake" --install "$build" --prefix "$prefix"
    for f in vesk_ini.cfg ble_vesk.env; do
      cmp -s "$scratch/$f" "$conf/$f" || fail "a second install replaced the edited $f"
    done
    ;;
  *)
    echo "package_check: mode must be deb or install" >&2
    exit 2
    ;;
esac
finish
