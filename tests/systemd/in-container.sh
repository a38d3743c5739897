#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the booted Debian root: the service as an operator meets it.
# Every check prints PASS or FAIL; the last line is "RESULT: PASS" or
# "RESULT: FAIL n". Powers the container off at the end.
set -u
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
prop() { systemctl show -p "$2" --value "$1"; }
journal() { journalctl -q -o cat -u "$1" --no-pager; }
# Waits up to $1 s for the command after it to succeed.
waitfor() { local t=$1; shift; for ((i = 0; i < t * 10; i++)); do "$@" && return 0; sleep 0.1; done; return 1; }
status_is() { [ "$(prop "$1" StatusText)" = "$2" ]; }
state_is() { [ "$(prop "$1" ActiveState)" = "$2" ]; }
trace_has_keying() { grep -qs ' 037A 05$' "$1"; }
key_up_at_end() { [ "$(grep ' 037A ' "$1" | tail -1 | cut -d' ' -f3)" = 00 ]; }

station() {  # station NAME [RECORD]
    install -d -o lfbeacon -g lfbeacon "/var/lib/lfbeacon/$1"
    if [ $# -gt 1 ]; then printf '%s\r\n' "$2" >"/var/lib/lfbeacon/$1/LFKY.CFG"; chown lfbeacon: "/var/lib/lfbeacon/$1/LFKY.CFG"; fi
}
# The hardware stands in: the simulated PC, a trace of its ports, restarts
# after 1 s rather than 10 so the test need not wait (what restarts is the
# unit's own choice).
dropin() {  # dropin NAME FILE CONTENT
    install -d "/etc/systemd/system/lfbeacon@$1.service.d"
    printf '%s\n' "$3" >"/etc/systemd/system/lfbeacon@$1.service.d/$2"
}
# STATUS and the journal name the hardware: here the simulated PC.
simulated_hardware="Keying: sim (simulated: nothing is keyed); tone: sim (simulated: silent)"
simulated() {
    dropin "$1" test.conf "[Service]
Environment=LF_IO=sim LF_TONE=sim LF_TRACE=/var/lib/lfbeacon/$1/trace
RestartSec=1"
}

echo "systemd $(systemctl --version | head -1)"
check "the package made the user lfbeacon, in group lp" sh -c 'id -nG lfbeacon | grep -qw lp'

# Start, reload, stop.
station a '" AR",1325,132,175000,60,890,888,5,0,0'
simulated a
systemctl daemon-reload
check "start" systemctl start lfbeacon@a
check "STATUS line" status_is lfbeacon@a "AR: 60 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz; $simulated_hardware"
sleep 3
check "keying in the trace" trace_has_keying /var/lib/lfbeacon/a/trace
pid=$(prop lfbeacon@a MainPID)
printf '%s\r\n' '" KN",1325,132,176000,60,890,888,5,0,0' >/var/lib/lfbeacon/a/LFKY.CFG
check "reload" systemctl reload lfbeacon@a
check "new STATUS after the reload" waitfor 10 status_is lfbeacon@a "KN: 60 WPM, 176000.9 Hz, ratio 136, tone 1293 Hz; $simulated_hardware"
check "same process after the reload" test "$(prop lfbeacon@a MainPID)" = "$pid"
# The line in progress is written before the reload's own line.
check "echo lines in the journal" sh -c "journalctl -q -o cat -u lfbeacon@a | grep -q 'AR AR AR'"
check "the reload in the journal" sh -c "journalctl -q -o cat -u lfbeacon@a | grep -qx 'LFKY.CFG reloaded'"
sleep 4
check "the new ratio, then keying, in the trace" sh -c "sed -n '/ 0378 88\$/,\$p' /var/lib/lfbeacon/a/trace | grep -q ' 037A 05\$'"
check "still active after the reload" state_is lfbeacon@a active
chmod 000 /var/lib/lfbeacon/a/LFKY.CFG
check "an unreadable LFKY.CFG fails the reload" sh -c '! systemctl reload lfbeacon@a'
check "an unreadable LFKY.CFG on reload says why" waitfor 10 sh -c \
    "journalctl -q -o cat -u lfbeacon@a | grep -q 'LFKY.CFG not reloaded: permission denied (owner lfbeacon:lfbeacon, mode 0000)'"
check "and keeps the settings, the status saying why" status_is lfbeacon@a \
    "KN: 60 WPM, 176000.9 Hz, ratio 136, tone 1293 Hz; $simulated_hardware; LFKY.CFG not reloaded: permission denied (owner lfbeacon:lfbeacon, mode 0000)"
chmod 640 /var/lib/lfbeacon/a/LFKY.CFG
check "stop" systemctl stop lfbeacon@a
# The end writes the line in progress.
check "the new identifier keyed and echoed" sh -c "journalctl -q -o cat -u lfbeacon@a | grep -q 'KN KN'"
check "stopped: inactive" state_is lfbeacon@a inactive
check "stopped: result success" test "$(prop lfbeacon@a Result)" = success
check "stopped: key up" key_up_at_end /var/lib/lfbeacon/a/trace

# An ordered end by a signal stays ended; a fault restarts.
for sig in TERM PWR; do
    systemctl reset-failed lfbeacon@a 2>/dev/null
    systemctl start lfbeacon@a
    kill -"$sig" "$(prop lfbeacon@a MainPID)"
    sleep 4
    check "kill -$sig: inactive, not restarted" state_is lfbeacon@a inactive
    check "kill -$sig: result success" test "$(prop lfbeacon@a Result)" = success
    check "kill -$sig: key up" key_up_at_end /var/lib/lfbeacon/a/trace
done
systemctl start lfbeacon@a
pid=$(prop lfbeacon@a MainPID)
kill -SEGV "$pid"
check "a crash restarts the beacon" waitfor 10 sh -c \
    "[ \"\$(systemctl show -p NRestarts --value lfbeacon@a)\" = 1 ] && [ \"\$(systemctl show -p ActiveState --value lfbeacon@a)\" = active ]"
check "a new process after the crash" test "$(prop lfbeacon@a MainPID)" != "$pid"
systemctl stop lfbeacon@a

# A refused start-up fails once, with its reason, and is not retried.
station b
simulated b
systemctl daemon-reload
check "no LFKY.CFG: the start fails" sh -c '! systemctl start lfbeacon@b'
sleep 4
check "no LFKY.CFG: failed" state_is lfbeacon@b failed
check "no LFKY.CFG: not restarted" test "$(prop lfbeacon@b NRestarts)" = 0
check "no LFKY.CFG: the reason in the journal" sh -c \
    "journalctl -q -o cat -u lfbeacon@b | grep -q 'No LFKY.CFG in /var/lib/lfbeacon/b: copy the example /usr/share/doc/lfbeacon/examples/LFKY.CFG there'"

# Each backend's unit or drop-in, with the hardware the container has.
examples=/usr/share/doc/lfbeacon/examples/systemd
station p '" AR",1325,132,175000,40,890,888,5,0,0'
# Never the speaker's real ports from inside a test machine.
dropin p test.conf "[Service]
Environment=LF_TONE=sim"
systemctl daemon-reload
systemctl start lfbeacon@p
check "ppdev (the unit as shipped) reaches the device, absent here" sh -c \
    "journalctl -q -o cat -u lfbeacon@p | grep -q '/dev/parport0 (port 378h) is missing'"
systemctl stop lfbeacon@p
station s '" AR",1325,132,175000,40,890,888,5,0,1'
dropin s serial.conf "$(cat $examples/serial.conf)"
# A serial device node, group dialout and mode 660 as udev makes them: the
# machine's own port only when the run was asked for one (LF_TEST_SERIAL, its
# lines toggle), else a ttyS number no UART stands behind, whose open the
# kernel answers "no such device".
if [ -c /dev/lf-test-serial ]; then
    mknod -m 660 /dev/lf-ttyS0 c $((0x$(stat -c %t /dev/lf-test-serial))) $((0x$(stat -c %T /dev/lf-test-serial)))
else
    mknod -m 660 /dev/lf-ttyS0 c 4 95
fi
chgrp dialout /dev/lf-ttyS0
dropin s test.conf "[Service]
Environment=LF_TONE=sim LF_SERIAL=378:/dev/lf-ttyS0 LF_TRACE=/var/lib/lfbeacon/s/trace"
systemctl daemon-reload
systemctl start lfbeacon@s
# A port the kernel calls missing is waited for (the unit stays active).
sleep 1
if journalctl -q -o cat -u lfbeacon@s | grep -Eq '/dev/lf-ttyS0 \(port 378h\) (is missing|has no modem lines)'; then
    pass "serial drop-in: the device allowed, its open answered by the kernel"
elif [ "$(prop lfbeacon@s ActiveState)" = active ]; then
    pass "serial drop-in: keying on the serial port"
    check "serial drop-in: keying in the trace" waitfor 5 trace_has_keying /var/lib/lfbeacon/s/trace
elif setpriv --reuid=lfbeacon --regid=lfbeacon --init-groups dd if=/dev/lf-ttyS0 of=/dev/null count=0 \
        iflag=nonblock 2>&1 | grep -q 'Operation not permitted'; then
    echo "SKIPPED: serial drop-in: this container refuses every process the serial device"
else
    fail "serial drop-in: the unit was refused a device its user may open"
fi
systemctl stop lfbeacon@s
# The same without the drop-in: neither its group nor its device list.
station t '" AR",1325,132,175000,40,890,888,5,0,1'
dropin t test.conf "[Service]
Environment=LF_IO=serial LF_TONE=sim LF_SERIAL=378:/dev/lf-ttyS0"
systemctl daemon-reload
systemctl start lfbeacon@t
check "without the serial drop-in the serial device is refused, with what to do" sh -c \
    "journalctl -q -o cat -u lfbeacon@t | grep -q '/dev/lf-ttyS0 (port 378h): no access; add the user to group dialout'"
systemctl stop lfbeacon@t
station u '" AR",1325,132,175000,40,890,888,5,0,0'
dropin u audio.conf "$(cat $examples/audio.conf)"
dropin u test.conf "[Service]
Environment=LF_IO=sim LF_AUDIO_DEVICE=null LF_TRACE=/var/lib/lfbeacon/u/trace"
systemctl daemon-reload
check "sound card drop-in: starts (ALSA's null device)" systemctl start lfbeacon@u
check "sound card drop-in: keying" waitfor 5 trace_has_keying /var/lib/lfbeacon/u/trace
check "sound card drop-in: still active" state_is lfbeacon@u active
systemctl stop lfbeacon@u
check "speaker unit on the simulated PC: starts" systemctl start lfbeacon@a
check "speaker unit on the simulated PC: still active" waitfor 3 state_is lfbeacon@a active
systemctl stop lfbeacon@a

# ---- Reload, watchdog, a late device: a station left alone for months.
# A refused reload fails `systemctl reload`, keeps the process and its
# settings, says why, and the keying goes on.
station q '" RR",1325,132,175000,40,890,888,5,0,0'
simulated q
systemctl daemon-reload
check "reload block: start" systemctl start lfbeacon@q
pid=$(prop lfbeacon@q MainPID)
sleep 2
for record in '" KN",1325,132,175000,1E30,890,888,5,0,0' '" KN",1325,132,4000,40,890,888,5,0,0' '" KN",1325,132'; do
    printf '%s\r\n' "$record" >/var/lib/lfbeacon/q/LFKY.CFG
    start=$(date +%s)
    check "refused reload ($record): systemctl reload fails" sh -c '! systemctl reload lfbeacon@q'
    check "refused reload ($record): within seconds" test $(($(date +%s) - start)) -le 3
    check "refused reload ($record): same process, active" sh -c \
        "[ \"\$(systemctl show -p MainPID --value lfbeacon@q)\" = $pid ] && [ \"\$(systemctl show -p ActiveState --value lfbeacon@q)\" = active ]"
done
check "refused reload: the reason in the journal" sh -c \
    "journalctl -q -o cat -u lfbeacon@q | grep -qx 'LFKY.CFG not reloaded: the code speed must be from 0.01 to 100 WPM'"
check "refused reload: the reason in the status, the settings kept" status_is lfbeacon@q \
    "RR: 40 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz; $simulated_hardware; LFKY.CFG not reloaded: Input past end of file"
keyed=$(grep -c ' 037A 05$' /var/lib/lfbeacon/q/trace)
sleep 2
check "refused reload: still keying" test "$(grep -c ' 037A 05$' /var/lib/lfbeacon/q/trace)" -gt "$keyed"
# A QRSS station (dots of 120 s) answers a reload within seconds too.
printf '%s\r\n' '" RR",1325,132,175000,0.01,890,888,5,0,0' >/var/lib/lfbeacon/q/LFKY.CFG
check "reload to QRSS accepted" systemctl reload lfbeacon@q
sleep 1
printf '%s\r\n' '" RR",1325,132,176000,0.01,890,888,5,0,0' >/var/lib/lfbeacon/q/LFKY.CFG
start=$(date +%s)
check "a reload in the middle of a 120-s QRSS element: accepted" systemctl reload lfbeacon@q
check "a reload in the middle of a 120-s QRSS element: within seconds" test $(($(date +%s) - start)) -le 3
systemctl stop lfbeacon@q
check "refused reloads: their identifier never keyed" sh -c "! journalctl -q -o cat -u lfbeacon@q | grep -q 'KN KN'"

# A beacon that stops making progress (SIGSTOP: nothing of it runs) is ended
# by the watchdog, the key lifted, and restarted.
station v '" WD",1325,132,175000,20,890,888,5,0,0'
simulated v
systemctl daemon-reload
check "watchdog block: start" systemctl start lfbeacon@v
check "watchdog block: the unit has a watchdog" test "$(prop lfbeacon@v WatchdogUSec)" = 10s
sleep 12
check "watchdog block: a running beacon is not ended" test "$(prop lfbeacon@v NRestarts)" = 0
pid=$(prop lfbeacon@v MainPID)
kill -STOP "$pid"
check "a stopped beacon is restarted by the watchdog" waitfor 40 sh -c \
    "[ \"\$(systemctl show -p NRestarts --value lfbeacon@v)\" = 1 ] && [ \"\$(systemctl show -p ActiveState --value lfbeacon@v)\" = active ]"
check "a stopped beacon: a new process" test "$(prop lfbeacon@v MainPID)" != "$pid"
check "a stopped beacon: the watchdog's doing" sh -c "journalctl -q -u lfbeacon@v | grep -qi 'watchdog timeout'"
# The trace is appended to: the new process's times start again near 0.
check "a stopped beacon: the key was up when it was ended" test "$(awk \
    'p != "" && $1 + 0 < p {exit} {p = $1 + 0} $2 == "037A" {k = $3} END {print k}' /var/lib/lfbeacon/v/trace)" = 00
check "a stopped beacon: keying again" waitfor 5 sh -c \
    "awk 'p != \"\" && \$1 + 0 < p {n = 1} {p = \$1 + 0} n && \$2 == \"037A\" && \$3 == \"05\" {f = 1} END {exit !f}' /var/lib/lfbeacon/v/trace"
systemctl stop lfbeacon@v

# A device missing at start is waited for: the start succeeds, the status says
# which device, the beacon looks again every 5 s, and opens it once it is there
# (here a plain file, which has no modem lines: then a refusal that is not
# retried).
station d '" DW",1325,132,175000,20,890,888,5,0,1'
dropin d test.conf "[Service]
Environment=LF_IO=serial LF_TONE=sim LF_SERIAL=378:/var/lib/lfbeacon/d/late-tty
RestartSec=1"
systemctl daemon-reload
check "device block: the start returns" timeout 20 systemctl start lfbeacon@d
check "device block: the status names the device" sh -c \
    "systemctl show -p StatusText --value lfbeacon@d | grep -q '^Waiting for a device, looking again every 5 s: /var/lib/lfbeacon/d/late-tty (port 378h) is missing'"
pid=$(prop lfbeacon@d MainPID)
sleep 12
check "device block: still waiting, same process, not restarted" sh -c \
    "[ \"\$(systemctl show -p MainPID --value lfbeacon@d)\" = $pid ] && [ \"\$(systemctl show -p NRestarts --value lfbeacon@d)\" = 0 ]"
check "device block: the wait in the journal, once" test "$(journal lfbeacon@d | grep -c '^Waiting for a device')" = 1
install -o lfbeacon -g lfbeacon -m 600 /dev/null /var/lib/lfbeacon/d/late-tty
check "device block: the device opened when it comes" waitfor 10 sh -c \
    "journalctl -q -o cat -u lfbeacon@d | grep -q '/var/lib/lfbeacon/d/late-tty (port 378h) has no modem lines'"
check "device block: that refusal is not retried (status 78)" waitfor 5 sh -c \
    "[ \"\$(systemctl show -p ExecMainStatus --value lfbeacon@d)\" = 78 ] && [ \"\$(systemctl show -p NRestarts --value lfbeacon@d)\" = 0 ]"
systemctl stop lfbeacon@d 2>/dev/null
# The last kill: SIGKILL of the whole unit (the beacon and its guardian, as
# the stop timeout's kill does) during a mark; the unit's --key-up lifts the
# key and turns the speaker off after it.
station k '"TTTTTTTTTTTT",1325,132,175000,5,890,888,5,0,0'
simulated k
dropin k norestart.conf "[Service]
Restart=no"
systemctl daemon-reload
systemctl start lfbeacon@k
key_down_now() { [ "$(grep ' 037A ' "$1" | tail -1 | cut -d' ' -f3)" = 05 ]; }
check "the last kill: keying before it" waitfor 15 key_down_now /var/lib/lfbeacon/k/trace
systemctl kill -s KILL lfbeacon@k
check "the last kill: the unit ended" waitfor 10 sh -c '! systemctl is-active -q lfbeacon@k'
check "the last kill: key up after it" waitfor 5 key_up_at_end /var/lib/lfbeacon/k/trace
speaker_off_at_end() { [ $((0x$(grep ' 0061 ' "$1" | tail -1 | cut -d' ' -f3) & 3)) = 0 ]; }
check "the last kill: speaker off after it" speaker_off_at_end /var/lib/lfbeacon/k/trace
check "the last kill: --key-up said so in the journal" sh -c \
    "journalctl -q -o cat -u lfbeacon@k | grep -q 'Key up: 00h written to 37Ah (simulated PC)'"

# Transmit windows: the shipped timers start an instance at the window's
# start and stop it in order at its end. The times are made a few seconds
# ahead, so the test waits no longer than that.
station w '" WW",1325,132,175000,60,890,888,5,0,0'
simulated w
window_at() {  # window_at TIMER SECONDS-AHEAD
    install -d "/etc/systemd/system/$1.d"
    printf '[Timer]\nOnCalendar=\nOnCalendar=*-*-* %s\n' "$(date -d "+$2 sec" '+%H:%M:%S')" \
        >"/etc/systemd/system/$1.d/window.conf"
}
check "window: the timers are installed" test -f /usr/lib/systemd/system/lfbeacon-start@.timer -a \
    -f /usr/lib/systemd/system/lfbeacon-stop@.timer -a -f /usr/lib/systemd/system/lfbeacon-stop@.service
check "window: the shipped hours" sh -c "systemctl cat lfbeacon-start@w.timer | grep -qx 'OnCalendar=\*-\*-\* 20:00' &&
    systemctl cat lfbeacon-stop@w.timer | grep -qx 'OnCalendar=\*-\*-\* 06:00'"
window_at lfbeacon-start@w.timer 6
window_at lfbeacon-stop@w.timer 16
systemctl daemon-reload
check "window: the timers enabled" systemctl enable --now lfbeacon-start@w.timer lfbeacon-stop@w.timer
check "window: off before its start" state_is lfbeacon@w inactive
check "window: on at its start" waitfor 12 state_is lfbeacon@w active
check "window: keying" waitfor 5 trace_has_keying /var/lib/lfbeacon/w/trace
check "window: off at its end" waitfor 16 state_is lfbeacon@w inactive
check "window: ended in order, result success" test "$(prop lfbeacon@w Result)" = success
check "window: key up" key_up_at_end /var/lib/lfbeacon/w/trace
check "window: both timers wait for the next day" sh -c \
    "[ -n \"\$(systemctl show -p NextElapseUSecRealtime --value lfbeacon-start@w.timer)\" ] &&
     [ -n \"\$(systemctl show -p NextElapseUSecRealtime --value lfbeacon-stop@w.timer)\" ]"
# Started by hand inside a window, the window's end stops it all the same.
systemctl start lfbeacon@w
check "window: started by hand" state_is lfbeacon@w active
check "window: its end also stops a start by hand" sh -c \
    "systemctl start lfbeacon-stop@w.service && ! systemctl is-active -q lfbeacon@w"
systemctl disable --now lfbeacon-start@w.timer lfbeacon-stop@w.timer

# GPIO keying: the package's group and udev rule, and the gpio drop-in. The
# chip is a node of the kernel's gpiochip class (group gpio, mode 660, as
# the rule makes them) with no chip behind it: allowed, its open is the
# kernel's "no such device"; without the drop-in it is refused.
check "gpio: the group is made" getent group gpio
check "gpio: the udev rule is installed" sh -c \
    "grep -q 'KERNEL==\"gpiochip\*\", GROUP=\"gpio\", MODE=\"0660\"' /usr/lib/udev/rules.d/60-lfbeacon-gpio.rules"
gpio_major=$(awk '$2 == "gpiochip" { print $1 }' /proc/devices)
if [ -n "$gpio_major" ]; then
    mknod -m 660 /dev/lf-gpiochip0 c "$gpio_major" 250
    chgrp gpio /dev/lf-gpiochip0
    station g '" AR",1325,132,175000,40,890,888,5,0,1'
    dropin g gpio.conf "$(cat $examples/gpio.conf)"
    dropin g test.conf "[Service]
Environment=LF_TONE=sim LF_GPIO=378:/dev/lf-gpiochip0:17"
    station h '" AR",1325,132,175000,40,890,888,5,0,1'
    dropin h test.conf "[Service]
Environment=LF_IO=gpio LF_TONE=sim LF_GPIO=378:/dev/lf-gpiochip0:17"
    systemctl daemon-reload
    systemctl start lfbeacon@g lfbeacon@h
    sleep 2
    if journalctl -q -o cat -u lfbeacon@g | grep -q '/dev/lf-gpiochip0 (port 378h) is missing'; then
        pass "gpio drop-in: the chip allowed, its open answered by the kernel"
    elif setpriv --reuid=lfbeacon --regid=lfbeacon --groups=gpio dd if=/dev/lf-gpiochip0 of=/dev/null count=0 \
            2>&1 | grep -q 'Operation not permitted'; then
        echo "SKIPPED: gpio drop-in: this container refuses every process the GPIO chip"
    else
        fail "gpio drop-in: the unit was refused a chip its group may open"
    fi
    check "without the gpio drop-in the chip is refused, with what to do" sh -c \
        "journalctl -q -o cat -u lfbeacon@h | grep -q '/dev/lf-gpiochip0 (port 378h): no access; add the user to group gpio'"
    systemctl stop lfbeacon@g lfbeacon@h
else
    echo "SKIPPED: gpio drop-in: this kernel has no GPIO character devices"
fi

# WSPR under the service: the status names the next transmission, and the
# clock's synchronisation is read through the unit's sandbox as the host
# publishes it (the filter denies adjtimex).
station x '" XW",1325,132,175000,25,890,888,5,0,0'
dropin x test.conf "[Service]
Environment=LF_IO=sim LF_TONE=wav:/var/lib/lfbeacon/x/tone.wav LF_TRACE=/var/lib/lfbeacon/x/trace
Environment=LF_KEYING=wspr:K1ABC:FN42:37:1
RestartSec=1"
systemctl daemon-reload
check "wspr: start" systemctl start lfbeacon@x
check "wspr: the status names the next transmission" waitfor 5 sh -c \
    "systemctl show -p StatusText --value lfbeacon@x | grep -Eq '^XW: 25 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz; WSPR next [0-2][0-9]:[0-5][02468]:01 UTC; Keying: sim \\(simulated: nothing is keyed\\); tone: wav:/var/lib/lfbeacon/x/tone.wav\$'"
check "wspr: the start-up line" sh -c "journalctl -q -o cat -u lfbeacon@x | grep -q 'WSPR: K1ABC FN42 37 dBm on 175000.0 Hz, 1 slot in 1; next '"
if [ -e /run/systemd/timesync/synchronized ]; then
    check "wspr: a synchronised clock is not warned of" sh -c "! journalctl -q -o cat -u lfbeacon@x | grep -q 'WSPR: .*synchronis'"
elif [ -d /run/systemd/timesync ]; then
    check "wspr: an unsynchronised clock is warned of" sh -c "journalctl -q -o cat -u lfbeacon@x | grep -q 'WSPR: the system clock is not synchronised'"
else
    check "wspr: no time service to ask: unknown" sh -c "journalctl -q -o cat -u lfbeacon@x | grep -q 'WSPR: clock synchronisation unknown'"
fi
sleep 2
check "wspr: the Morse keyed between transmissions" trace_has_keying /var/lib/lfbeacon/x/trace
check "wspr: stop" systemctl stop lfbeacon@x
check "wspr: key up" key_up_at_end /var/lib/lfbeacon/x/trace

# --- The trace rotated, and the package's life: upgrade, removal, purge.
# A station enabled as an administrator does it, its trace where the shipped
# logrotate rule looks (trace.log in the station folder).
station r '" AR",1325,132,175000,60,890,888,5,0,0'
dropin r test.conf "[Service]
Environment=LF_IO=sim LF_TONE=sim LF_TRACE=trace.log"
systemctl daemon-reload
systemctl enable --now lfbeacon@r 2>/dev/null
rtrace=/var/lib/lfbeacon/r/trace.log
check "rotation: keying into trace.log" waitfor 5 trace_has_keying $rtrace
pid=$(prop lfbeacon@r MainPID)
check "rotation: the shipped rule rotates the trace" logrotate -f /etc/logrotate.d/lfbeacon
check "rotation: the old trace moved aside" test -s $rtrace.1
check "rotation: the beacon writes a new trace.log" waitfor 5 trace_has_keying $rtrace
check "rotation: the same process, still active" sh -c "[ \"\$(systemctl show -p MainPID --value lfbeacon@r)\" = $pid ] && systemctl -q is-active lfbeacon@r"
moved=$(stat -c %s $rtrace.1)
sleep 1.5
check "rotation: the moved trace no longer grows" test "$(stat -c %s $rtrace.1)" = "$moved"

# An upgrade (the same package, a higher version) restarts the running
# beacon on the new program; a stopped station stays stopped.
rm -rf /tmp/lf-upgrade
dpkg-deb -R /lfbeacon.deb /tmp/lf-upgrade
sed -i 's/^Version: .*/&+up1/' /tmp/lf-upgrade/DEBIAN/control
dpkg-deb -b /tmp/lf-upgrade /tmp/lfbeacon-up.deb >/dev/null
pid=$(prop lfbeacon@r MainPID)
check "upgrade: dpkg -i of a newer version" dpkg -i /tmp/lfbeacon-up.deb
check "upgrade: the running beacon restarted" waitfor 10 sh -c \
    "[ \"\$(systemctl show -p MainPID --value lfbeacon@r)\" != $pid ] && systemctl -q is-active lfbeacon@r"
newpid=$(prop lfbeacon@r MainPID)
check "upgrade: on the new program, not the old one's deleted file" sh -c \
    "readlink /proc/$newpid/exe | grep -qx /usr/bin/lfbeacon"
check "upgrade: a stopped station stays stopped" state_is lfbeacon@a inactive

# A removal stops every instance, guardians included, with the key up; the
# enablement link stays until the purge removes it.
link=/etc/systemd/system/multi-user.target.wants/lfbeacon@r.service
timerlink=/etc/systemd/system/timers.target.wants/lfbeacon-start@r.timer
systemctl enable --now lfbeacon-start@r.timer 2>/dev/null
check "removal: dpkg -r" dpkg -r lfbeacon
check "removal: the beacon stopped" sh -c "! systemctl -q is-active lfbeacon@r"
check "removal: no lfbeacon or lf-guardian left" sh -c '! pgrep -x lfbeacon && ! pgrep -x lf-guardian'
check "removal: key up" key_up_at_end $rtrace
check "removal: the window's timer stopped" sh -c "! systemctl -q is-active lfbeacon-start@r.timer"
check "removal: the enablement links kept" test -L $link -a -L $timerlink
check "purge: dpkg -P" dpkg -P lfbeacon
check "purge: the administrator's enablement links removed" test ! -L $link -a ! -L $timerlink
check "purge: the logrotate rule removed" test ! -e /etc/logrotate.d/lfbeacon
check "purge: the station folder kept" test -s /var/lib/lfbeacon/r/LFKY.CFG
# The package back, for what follows.
dpkg -i /lfbeacon.deb >/dev/null
systemctl daemon-reload

echo "--- systemd-analyze security lfbeacon@a"
systemd-analyze security --no-pager lfbeacon@a.service | tail -1
for unit in a b p s t u q v d w x g h r k; do
    echo "--- journal of lfbeacon@$unit"
    journalctl -q -o cat -u "lfbeacon@$unit" --no-pager | grep -v '^ *[A-Z ]*$' | tail -8
done
if [ "$failures" = 0 ]; then echo "RESULT: PASS"; else echo "RESULT: FAIL $failures"; fi
