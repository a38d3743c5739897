#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service under a real systemd: makes a Debian root (mmdebstrap), installs
# the package there, boots it (systemd-nspawn --boot) and runs in-container.sh
# as a unit of that system. Usage: run-systemd-test.sh PACKAGE.deb [WORKDIR]
# Exit 0 when every check passed, 77 (skipped) when this machine cannot run
# it (no root, no mmdebstrap or systemd-nspawn), 1 otherwise.
set -euo pipefail
deb=$(realpath "$1")
work=${2:-${TMPDIR:-/tmp}/lfbeacon-systemd-test}
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: the systemd test cannot run here: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "it needs root (mmdebstrap, systemd-nspawn)"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (apt-get install mmdebstrap)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (apt-get install systemd-container)"
[ -f "$deb" ] || { echo "no package $deb" >&2; exit 1; }

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
mkdir -p "$work"
# What the root is made of names it: a new package list makes a new root.
include=systemd,systemd-sysv,dbus,procps,libasound2,libasound2-data,logrotate
tarball="$work/root-$suite-$(printf %s "$include" | md5sum | cut -c1-8).tar"
# The root is kept between runs: only the package changes.
if [ ! -s "$tarball" ]; then
  for attempt in 1 2 3; do
    if mmdebstrap --quiet --variant=minbase --include="$include" \
        "$suite" "$work/partial.tar"; then
      mv "$work/partial.tar" "$tarball"
      break
    fi
    [ "$attempt" = 3 ] && { echo "mmdebstrap failed three times" >&2; exit 1; }
    sleep 15
  done
fi
root=$(mktemp -d "$work/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$tarball"

# Namespaces and mounts may be refused to a CI container: then nothing here
# can run, which is not a fault of the package.
if ! systemd-nspawn --quiet --register=no --keep-unit -D "$root" --pipe /bin/true; then
  skip "systemd-nspawn cannot start a container on this machine (no privilege for namespaces or mounts)"
fi
cp "$deb" "$root/lfbeacon.deb"
install -m 755 "$here/in-container.sh" "$root/usr/local/sbin/lf-systemd-check"
# The package is installed as an operator would, before the boot.
systemd-nspawn --quiet --register=no --keep-unit -D "$root" --pipe dpkg -i /lfbeacon.deb

cat >"$root/etc/systemd/system/lf-systemd-check.service" <<'UNIT'
[Unit]
Description=lfbeacon service checks
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c '/usr/local/sbin/lf-systemd-check >/lf-result 2>&1'
ExecStartPost=/bin/systemctl --no-block poweroff
ExecStopPost=/bin/systemctl --no-block poweroff
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf ../lf-systemd-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# No login prompt on the console.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"

binds=()
# A real serial port for the serial drop-in only when asked for: its DTR and
# RTS lines toggle, so nothing may be attached (LF_TEST_SERIAL=/dev/ttyS0).
if [ -n "${LF_TEST_SERIAL:-}" ]; then
  binds+=(--bind="$LF_TEST_SERIAL:/dev/lf-test-serial")
fi
start=$(date +%s)
status=0
timeout 600 systemd-nspawn --quiet --register=no --keep-unit --boot -D "$root" "${binds[@]}" \
  </dev/null >"$work/boot.log" 2>&1 || status=$?
echo "booted and checked in $(($(date +%s) - start)) s (nspawn status $status)"
if [ ! -s "$root/lf-result" ]; then
  echo "no result from inside the container; its console:" >&2
  tail -40 "$work/boot.log" >&2
  exit 1
fi
cat "$root/lf-result"
grep -qx 'RESULT: PASS' "$root/lf-result"
