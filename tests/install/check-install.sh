#!/usr/bin/env bash
# The installed package as a new station meets it: install into a scratch
# prefix, then run the installed programs from there.
#   check-install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
doc=$prefix/share/doc/lfbeacon
fail() { echo "FAIL: $*" >&2; exit 1; }

for f in bin/lfbeacon bin/lftune share/man/man1/lfbeacon.1.gz share/man/man1/lftune.1.gz \
         share/doc/lfbeacon/README.md share/doc/lfbeacon/examples/LFKY.CFG \
         lib/systemd/system/lfbeacon@.service lib/sysusers.d/lfbeacon.conf share/doc/lfbeacon/copyright \
         share/doc/lfbeacon/examples/systemd/serial.conf share/doc/lfbeacon/examples/systemd/audio.conf \
         lib/systemd/system/lfbeacon-start@.timer lib/systemd/system/lfbeacon-stop@.timer \
         lib/systemd/system/lfbeacon-stop@.service lib/udev/rules.d/60-lfbeacon-gpio.rules \
         etc/logrotate.d/lfbeacon; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
# Every drop-in of the source tree is installed.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for dropin in "$source_dir"/examples/systemd/*.conf; do
  [ -e "$doc/examples/systemd/${dropin##*/}" ] || fail "${dropin##*/} not installed"
done
# Every page the installed README links to is installed beside it.
for link in $(grep -o '(docs/[a-z]*\.md' "$doc/README.md" | tr -d '(' | sort -u); do
  [ -e "$doc/$link" ] || fail "README links to $link, not installed"
done

# lftune with scripted input.
out=$(cd "$scratch" && printf '1\nC\n175000\n' | "$prefix/bin/lftune")
grep -q 'Desired Frequency = 175000   Actual frequency = 175000.1' <<<"$out" || fail "lftune: $out"

# The beacon in an empty folder says what to do.
mkdir "$scratch/empty"
status=0
out=$(cd "$scratch/empty" && "$prefix/bin/lfbeacon" </dev/null) || status=$?
[ "$status" = 78 ] || fail "lfbeacon without LFKY.CFG: status $status"
grep -q "No LFKY.CFG in $scratch/empty: copy the example .*/examples/LFKY.CFG there" <<<"$out" || fail "lfbeacon: $out"

# With the example copied in, unattended, until SIGTERM; the key ends up.
mkdir "$scratch/station"
cp "$doc/examples/LFKY.CFG" "$scratch/station/"
(cd "$scratch/station" && LF_UNATTENDED=1 LF_TRACE=trace exec "$prefix/bin/lfbeacon" </dev/null >log) &
beacon=$!
sleep 4
kill -TERM "$beacon"
status=0
wait "$beacon" || status=$?
[ "$status" = 143 ] || fail "unattended lfbeacon: status $status"
grep -q ' 037A 05$' "$scratch/station/trace" || fail "the example configuration keyed nothing"
[ "$(grep ' 037A ' "$scratch/station/trace" | tail -1 | cut -d' ' -f3)" = 00 ] || fail "key left down"
grep -q '^Ctrl-C at its terminal or SIGTERM ends the beacon; SIGHUP reads LFKY.CFG again$' "$scratch/station/log" ||
  fail "log: $(cat "$scratch/station/log")"

# The service unit, pointed at the installed program.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/units"
  sed -e "s|^ExecStart=.*|ExecStart=$prefix/bin/lfbeacon|" \
    -e "s|^ExecReload=[^ ]*/lfbeacon |ExecReload=$prefix/bin/lfbeacon |" "$prefix/lib/systemd/system/lfbeacon@.service" \
    >"$scratch/units/lfbeacon@.service"
  systemd-analyze verify --man=no "$scratch/units/lfbeacon@.service" || fail "systemd-analyze verify"
  # The drop-ins, each on the unit.
  for dropin in serial audio; do
    mkdir -p "$scratch/units/lfbeacon@.service.d"
    rm -f "$scratch/units/lfbeacon@.service.d/"*
    cp "$doc/examples/systemd/$dropin.conf" "$scratch/units/lfbeacon@.service.d/"
    systemd-analyze verify --man=no "$scratch/units/lfbeacon@.service" || fail "systemd-analyze verify with $dropin.conf"
  done
  # The transmit window's timers, with the unit they start and stop.
  rm -f "$scratch/units/lfbeacon@.service.d/"*
  for unit in lfbeacon-start@.timer lfbeacon-stop@.timer lfbeacon-stop@.service; do
    cp "$prefix/lib/systemd/system/$unit" "$scratch/units/"
  done
  systemd-analyze verify --man=no "$scratch/units/lfbeacon-start@.timer" "$scratch/units/lfbeacon-stop@.timer" \
    "$scratch/units/lfbeacon-stop@.service" || fail "systemd-analyze verify of the window timers"
else
  echo "systemd-analyze not found: the unit was not verified"
fi
echo "installed programs run"
