#!/usr/bin/env bash
# What the install rules put on a board, checked in a scratch directory.
#   package_check.sh cpack ...    cpack writes the packages of this build into SCRATCH/out,
#                                 for the modes below (--packages SCRATCH/out), which
#                                 otherwise run cpack themselves
#   package_check.sh deb ...      cpack's .deb unpacked with dpkg -x: files, service unit,
#                                 modes, conffiles and control fields
#   package_check.sh install ...  cmake --install to a scratch prefix; a second install
#                                 keeps the edited configuration files
#   package_check.sh lintian ...  lintian on every package cpack writes: no errors, no
#                                 hardening tag (not even an information tag)
#   package_check.sh unit ...     systemd-analyze verify and security --offline on the
#                                 packaged unit: no complaint, exposure at most 3.0
#   package_check.sh root ...     dpkg --root into a scratch root (root only): the system
#                                 user, the enablement, the stop on removal, a purge that
#                                 leaves nothing behind; the real system is never touched
#   package_check.sh nosystemd ... a build dir configured without libsystemd: its install
#                                 (which cpack runs too) refuses, naming libsystemd
# Options: --build DIR --scratch DIR --version V --sample FILE [--cpack P] [--cmake P]
#          [--arch DEB_ARCH] [--emulator "CMD"] [--sim] [--source DIR] [--packages DIR]
#          [--sanitized]
# Exit status 77: the check cannot run here (ctest reports it skipped).
set -uo pipefail

mode=$1
shift
build="" scratch="" version="" sample="" cpack=cpack cmake=cmake arch="" emulator="" sim=0 source=""
packages="" sanitized=0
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
    --source) source=$2; shift 2 ;;
    --packages) packages=$2; shift 2 ;;
    --sanitized) sanitized=1; shift ;;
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

# unit_value UNIT KEY: what UNIT assigns to KEY, one line per assignment.
unit_value() { sed -n "s/^$2=//p" "$1"; }

# check_unit UNIT: the same service on every architecture. The service manager waits for
# READY=1 and watches WATCHDOG=1; every end it did not ask for gets a restart, within the
# start limits; no core image; ordered after time-sync.target without pulling it in; the
# broker password from the credential stores when one holds it.
check_unit() {
  local unit=$1
  local table="Type notify
WatchdogSec 30
Restart always
RestartSec 2
StartLimitIntervalSec 120
StartLimitBurst 5
LimitCORE 0
User ble-vesk
KillSignal SIGINT
LoadCredential mqtt-password:ble-vesk.mqtt-password"
  local key want
  while read -r key want; do
    check_eq "$key" "$want" "$(unit_value "$unit" "$key")"
  done <<<"$table"
  grep -Eq '^After=(.* )?time-sync\.target( |$)' "$unit" ||
    fail "the unit is not ordered after time-sync.target"
  grep -Eq '^(Wants|Requires|Requisite|BindsTo|PartOf)=.*time-sync\.target' "$unit" &&
    fail "the unit pulls in time-sync.target: a board without network time would not start it"
}

# check_tree ROOT BINDIR CONFDIR UNITDIR: the program, the unit and the configuration
# directory it names, as seen from the board (paths without ROOT) and stored under ROOT.
check_tree() {
  local root=$1 bin=$2 conf=$3 unit=$1$4/ble_vesk.service
  [ -f "$unit" ] || { fail "no unit file $unit"; return; }
  check_eq ExecStart "$bin/ble_vesk" "$(unit_value "$unit" ExecStart)"
  check_eq WorkingDirectory "$conf" "$(unit_value "$unit" WorkingDirectory)"
  check_eq EnvironmentFile "$conf/ble_vesk.env" "$(unit_value "$unit" EnvironmentFile)"
  check_unit "$unit"
  cmp -s "$sample" "$root$conf/vesk_ini.cfg" ||
    fail "$root$conf/vesk_ini.cfg is missing or not the sample $sample"
  check_eq "mode of ble_vesk.env" 600 "$(stat -c %a "$root$conf/ble_vesk.env" 2>&1)"
  check_eq "ble_vesk --version" "ble_vesk $version" \
    "$("${run_prefix[@]}" "$root$bin/ble_vesk" --version 2>&1)"
}

# The packages of this build in $out: $deb (the gateway), $tools_deb, and their -dbgsym
# packages. With --packages DIR they are the ones the cpack mode wrote there; without it
# cpack writes them into $scratch/out.
make_packages() {
  [ -n "$arch" ] || arch=$(dpkg --print-architecture)
  out=$packages
  if [ -z "$out" ]; then
    out=$scratch/out
    run_logged cpack bash -c 'cd "$1" && "$2" -G DEB -B "$3"' _ "$build" "$cpack" "$out"
  fi
  deb=$out/ble-vesk_${version}_${arch}.deb
  tools_deb=$out/ble-vesk-tools_${version}_${arch}.deb
  deb_dbgsym=$out/ble-vesk-dbgsym_${version}_${arch}.ddeb
  tools_dbgsym=$out/ble-vesk-tools-dbgsym_${version}_${arch}.ddeb
  for f in "$deb" "$tools_deb" "$deb_dbgsym" "$tools_dbgsym"; do
    [ -f "$f" ] || { fail "no $f; cpack wrote: $(ls "$out")"; finish; }
  done
}

# has_relation FIELD PACKAGE: a Depends-style field names PACKAGE (any version, any
# alternative).
has_relation() {
  tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/[ :(].*//' | grep -qx "$2"
}

# A program in a package is stripped, and its debug symbols are in the -dbgsym package
# under its build id.
check_stripped() {
  local root=$1 prog=$2 dbg_root=$3 id
  readelf -S "$root$prog" | grep -q '\.debug_info' && fail "$prog carries debug information"
  readelf -S "$root$prog" | grep -q '\.symtab' && fail "$prog is not stripped (.symtab)"
  id=$(readelf -n "$root$prog" | sed -n 's/.*Build ID: *//p')
  [ -n "$id" ] || { fail "$prog has no build id"; return; }
  local dbg=$dbg_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  # A debug file keeps the program's headers without their contents: readelf complains
  # that the interpreter's name is missing.
  [ -f "$dbg" ] && readelf -S "$dbg" 2>/dev/null | grep -q '\.debug_info' ||
    fail "no debug symbols for $prog in its -dbgsym package ($dbg)"
}

rm -rf "$scratch"
mkdir -p "$scratch"

case "$mode" in
  cpack)
    packages=""
    make_packages
    ;;
  deb)
    make_packages
    check_eq Package ble-vesk "$(dpkg-deb -f "$deb" Package)"
    check_eq Version "$version" "$(dpkg-deb -f "$deb" Version)"
    check_eq Architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
    # Depends as dpkg-shlibdeps computes it from what the program links (libssl3 comes
    # with libpaho-mqtt1.3, which links it), and adduser for the system user.
    depends=$(dpkg-deb -f "$deb" Depends)
    for pkg in libc6 libstdc++6 libpaho-mqtt1.3 libcjson1 libsystemd0 adduser; do
      has_relation "$depends" "$pkg" || fail "Depends lacks $pkg: $depends"
    done
    run_logged control dpkg-deb -e "$deb" "$scratch/control"
    check_eq conffiles "/etc/ble_vesk/ble_vesk.env /etc/ble_vesk/vesk_ini.cfg" \
      "$(sort "$scratch/control/conffiles" | tr '\n' ' ' | sed 's/ $//')"
    for script in postinst prerm postrm; do
      [ -x "$scratch/control/$script" ] && sh -n "$scratch/control/$script" ||
        fail "maintainer script $script missing, not executable or not valid sh"
    done
    check_eq "ble_vesk.env in the package" "-rw------- root/root" \
      "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/ble_vesk/ble_vesk.env" { print $1, $2 }')"

    run_logged unpack dpkg -x "$deb" "$scratch/root"
    check_tree "$scratch/root" /usr/bin /etc/ble_vesk /usr/lib/systemd/system
    [ -e "$scratch/root/usr/bin/ble_vesk_sim" ] && fail "the simulator is in the gateway's package"
    for f in usr/share/doc/ble-vesk/copyright usr/share/doc/ble-vesk/changelog.gz \
      usr/share/man/man8/ble_vesk.8.gz usr/lib/udev/rules.d/60-ble-vesk-watchdog.rules; do
      [ -f "$scratch/root/$f" ] || fail "no $f in the gateway's package"
    done
    run_logged unpack-dbgsym dpkg -x "$deb_dbgsym" "$scratch/dbgsym"
    check_stripped "$scratch/root" /usr/bin/ble_vesk "$scratch/dbgsym"

    tools_depends=$(dpkg-deb -f "$tools_deb" Depends)
    check_eq "tools Depends on the gateway" "ble-vesk (= $version)" \
      "$(tr ',' '\n' <<<"$tools_depends" | sed 's/^ *//' | grep '^ble-vesk ')"
    has_relation "$tools_depends" libstdc++6 || fail "tools Depends lacks libstdc++6: $tools_depends"
    # The tools on a board add no broker to it: the benchmarks' private broker is suggested.
    has_relation "$tools_depends" mosquitto && fail "tools Depends on mosquitto: $tools_depends"
    run_logged unpack-tools dpkg -x "$tools_deb" "$scratch/tools"
    if [ -e "$scratch/tools/usr/lib/ble-vesk/bench/gateway_bench" ]; then
      has_relation "$(dpkg-deb -f "$tools_deb" Suggests)" mosquitto ||
        fail "tools with the benchmarks do not suggest mosquitto: $(dpkg-deb -f "$tools_deb" Suggests)"
    fi
    run_logged unpack-tools-dbgsym dpkg -x "$tools_dbgsym" "$scratch/tools-dbgsym"
    if [ "$sim" -eq 1 ]; then
      [ -f "$scratch/tools/usr/share/man/man1/ble_vesk_sim.1.gz" ] || fail "no ble_vesk_sim(1)"
      check_stripped "$scratch/tools" /usr/bin/ble_vesk_sim "$scratch/tools-dbgsym"
    fi
    [ -f "$scratch/tools/usr/share/doc/ble-vesk-tools/integrators.md" ] ||
      fail "no integrators' notes in ble-vesk-tools"
    ;;
  lintian)
    command -v lintian >/dev/null || { fail "lintian is not installed (tools/install-deps)"; finish; }
    make_packages
    # With its information tags: the hardening ones are among them.
    lintian --display-info --tag-display-limit 0 "$out"/*.deb "$out"/*.ddeb \
      >"$scratch/lintian.txt" 2>&1
    grep -E '^[EWIXO]: ' "$scratch/lintian.txt"
    errors=$(grep -c '^E: ' "$scratch/lintian.txt")
    echo "lintian: $errors errors, $(grep -c '^W: ' "$scratch/lintian.txt") warnings"
    [ "$errors" -eq 0 ] || fail "lintian reports errors"
    # Every program built fortified and with bind-now (relro, the relocations read-only).
    # A sanitizer build is not fortified: the sanitizers check those calls themselves.
    hardening=$(grep -E '^[EWI]: .* hardening-' "$scratch/lintian.txt")
    [ "$sanitized" -eq 1 ] && hardening=$(grep -v ' hardening-no-fortify-functions ' <<<"$hardening")
    [ -z "$hardening" ] || fail "lintian reports hardening tags"
    ;;
  unit)
    make_packages
    run_logged unpack dpkg -x "$deb" "$scratch/root"
    unit=$scratch/root/usr/lib/systemd/system/ble_vesk.service
    # verify checks that ExecStart is executable: point it at the unpacked program. The
    # manual page is lintian's to check (man looks only on this machine).
    sed "s|^ExecStart=/usr/bin/|ExecStart=$scratch/root/usr/bin/|" "$unit" >"$scratch/ble_vesk.service"
    systemd-analyze verify --man=no "$scratch/ble_vesk.service" >"$scratch/verify.log" 2>&1 ||
      { cat "$scratch/verify.log"; fail "systemd-analyze verify refuses the unit"; }
    [ -s "$scratch/verify.log" ] && { cat "$scratch/verify.log"; fail "systemd-analyze verify complains"; }
    systemd-analyze security --offline=true --no-pager "$unit" >"$scratch/security.log" 2>&1
    grep -v '✓' "$scratch/security.log"
    exposure=$(sed -n 's/.*Overall exposure level for ble_vesk.service: \([0-9.]*\).*/\1/p' \
      "$scratch/security.log")
    [ -n "$exposure" ] || { fail "no exposure level in the output"; finish; }
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure $exposure is above 3.0"
    ;;
  root)
    [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || { echo "needs root and unshare"; exit 77; }
    make_packages
    run_logged root-install bash "$(dirname "$0")/package_root.sh" "$scratch" "$deb" "$arch"
    cat "$scratch/root-install.log"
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
  nosystemd)
    # Configured only: the refusal comes before anything is copied, so nothing is built.
    run_logged configure "$cmake" -S "$source" -B "$scratch/build" -DBLE_VESK_SYSTEMD=OFF \
      -DBLE_VESK_BUILD_TESTS=OFF -DBLE_VESK_BUILD_BENCH=OFF
    if "$cmake" --install "$scratch/build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1; then
      fail "a build without libsystemd installed its service"
    fi
    grep -q 'built without libsystemd' "$scratch/install.log" ||
      { cat "$scratch/install.log"; fail "the refused install does not name libsystemd"; }
    [ -e "$scratch/prefix" ] && fail "the refused install left files: $(find "$scratch/prefix" | head -5)"
    ;;
  *)
    echo "package_check: mode must be cpack, deb, install, lintian, unit, root or nosystemd" >&2
    exit 2
    ;;
esac
finish
