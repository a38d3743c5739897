#!/usr/bin/env bash
# Boots a Debian kernel under QEMU with an emulated parallel port and PC
# speaker, runs lfbeacon inside on ppdev (or direct port output, or the
# modem lines of a second serial port, ttyS1 at 2F8h, or line 3 of a
# simulated GPIO chip) and the speaker's own ports, and leaves what the
# emulated hardware received in WORK:
#   serial.txt   the guest's console: exit status, the port trace and, with
#                serial, the DTR/RTS changes read from ttyS1's modem control
#                register inside the guest; with gpio, the line's levels
#   parallel.bin the bytes the emulated parallel port put out (one per strobe)
#   speaker.wav  the emulated PC speaker
#   recording.wav with LF_QEMU_TONE=audio: the beacon's tone (LF_TONE=audio,
#                FSK-keyed) as arecord took it from the other side of the
#                guest's snd-aloop card; the console says RECORDED=status
# With END kill the beacon is killed with SIGKILL during its first mark
# instead of quitting, and the console also gets the parallel port's control
# register and port 61h as the hardware holds them a second later.
# Usage: run-station.sh BUILD_DIR WORK_DIR SECONDS [LF_IO value, default ppdev] [END: quit (default) | kill]
set -euo pipefail
build=$1 work=$2 seconds=$3 io=${4:-ppdev} end=${5:-quit}
kver=$(ls /lib/modules | sort -V | tail -n 1)
kernel=/boot/vmlinuz-$kver
root=$work/root
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,station,modules}
cp /bin/busybox "$root/bin/"
# The guest's kernel modules, and its programs with the libraries they load.
copy_modules() {
  for module in "$@"; do
    cp "$(find "/lib/modules/$kver" -name "$module.ko*" | head -n 1)" "$root/modules/"
  done
}
copy_program() {
  cp "$1" "$root/bin/"
  for lib in $(ldd "$1" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
  done
}
copy_modules parport parport_pc ppdev pcspkr
copy_program "$build/lfbeacon"
# With serial keying a sampler watches ttyS1's modem control register from
# inside the guest while the beacon runs; the UART's data goes to uart.txt.
sampler_start=: sampler_stop=: sampler_dump=: io_env= uart=()
if [ "$io" = serial ]; then
  cp "$build/tests/qemu/mcr_sampler" "$root/bin/"
  sampler_start='/bin/mcr_sampler 2F8 /station/mcr & sampler=$!'
  sampler_stop='kill $sampler; wait $sampler'
  sampler_dump='echo MCR-BEGIN; cat /station/mcr; echo MCR-END'
  io_env='LF_SERIAL=378:/dev/ttyS1'
  uart=(-serial "file:$work/uart.txt")
fi
# With gpio keying the guest loads the GPIO simulator (built for this kernel
# by build-gpio-sim.sh), makes a chip labelled lf-station through configfs,
# and a sampler reads line 3's level from sysfs while the beacon runs. The
# line's pull is the key-up level (low), as the hardware guide asks. With
# END kill it is the key-down level instead, and a holder keeps a copy of
# the beacon's line request from just before the kill: the level read while
# it holds it is the one the guardian left on the still requested line, the
# level after it lets go is the pull.
gpio_setup=: gpio_after=: gpio_hold=:
if [ "$io" = gpio ]; then
  "$(dirname "$0")/build-gpio-sim.sh" "$build/gpio-sim"
  cp "$build/gpio-sim/gpio-sim.ko" "$(find "/lib/modules/$kver" -name 'configfs.ko*' | head -n 1)" "$root/modules/"
  cp "$build/tests/qemu/gpio_sampler" "$root/bin/"
  pull=pull-down
  [ "$end" = kill ] && pull=pull-up
  gpio_setup="insmod /modules/configfs.ko* && insmod /modules/gpio-sim.ko || echo 'no gpio-sim'
mount -t configfs configfs /sys/kernel/config
sim=/sys/kernel/config/gpio-sim/station
mkdir \$sim \$sim/bank0 && echo 8 > \$sim/bank0/num_lines && echo lf-station > \$sim/bank0/label && echo 1 > \$sim/live
line=\$(ls -d /sys/devices/platform/gpio-sim.*/gpiochip*/sim_gpio3)
echo $pull > \$line/pull
echo GPIO-PULL=\$(cat \$line/value)"
  gpio_after='echo GPIO-AFTER=$(cat $line/value)'
  if [ "$end" = kill ]; then
    cp "$build/tests/qemu/gpio_holder" "$root/bin/"
    gpio_hold='/bin/gpio_holder $beacon > /station/holder & holder=$!
until [ -s /station/holder ] || ! kill -0 $holder 2>/dev/null; do usleep 1000; done'
    gpio_after='echo GPIO-HELD=$(cat $line/value); kill $holder; wait $holder; echo GPIO-AFTER=$(cat $line/value)'
  fi
  sampler_start='/bin/gpio_sampler $line/value /station/gpio & sampler=$!'
  sampler_stop='kill $sampler; wait $sampler'
  sampler_dump='echo GPIO-BEGIN; cat /station/gpio; echo GPIO-END'
  io_env='LF_GPIO=378:lf-station:3'
fi
printf '"TEST",1325,132,175000,20,890,888,13,8,0\r\n' > "$root/station/LFKY.CFG"
# LF_QEMU_TONE=audio: the tone on a real ALSA driver. The guest loads
# snd-aloop and gets arecord with libasound and its configuration; the beacon
# keys FSK 50 Hz with a fixed ratio of 1 (tone 1324 Hz) into the card's first
# side, arecord records the second from the moment the beacon's stream runs,
# and the recording comes out on ttyS1 in base64.
tone_env=LF_TONE=speaker recorder_start=: recorder_stop=: recording=()
if [ "${LF_QEMU_TONE:-speaker}" = audio ]; then
  [ "$io" != serial ] || { echo "LF_QEMU_TONE=audio takes ttyS1: not with serial keying" >&2; exit 2; }
  copy_modules soundcore snd snd-timer snd-pcm snd-aloop
  copy_program "$(command -v arecord)"
  mkdir -p "$root/usr/share/alsa"
  cp -r /usr/share/alsa/alsa.conf /usr/share/alsa/cards /usr/share/alsa/ctl /usr/share/alsa/pcm "$root/usr/share/alsa/"
  printf '"TEST",1325,1,1325,20,890,888,13,8,1\r\n' > "$root/station/LFKY.CFG"
  tone_env='LF_TONE=audio LF_AUDIO_DEVICE=hw:Loopback,0,0 LF_KEYING=fsk:50'
  recorder_start="(i=0
until grep -q RUNNING /proc/asound/Loopback/pcm0p/sub0/status 2>/dev/null || [ \$i -ge 3000 ]; do usleep 10000; i=\$((i + 1)); done
arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 1 -d $((seconds - 3)) /station/recording.wav
echo \"RECORDED=\$?\") & recorder=\$!"
  recorder_stop='wait $recorder; base64 /station/recording.wav > /dev/ttyS1'
  recording=(-serial "file:$work/recording.b64")
fi
run_beacon="(sleep $seconds; printf 'QY\\n') | LF_IO=$io $io_env $tone_env LF_TRACE=/station/trace /bin/lfbeacon > /station/out 2>&1
echo \"STATUS=\$?\""
if [ "$end" = kill ]; then
  run_beacon="sleep $((seconds + 60)) | LF_IO=$io $io_env $tone_env LF_TRACE=/station/trace /bin/lfbeacon > /station/out 2> /station/err &
beacon=\$!
i=0
until [ \"\$(grep ' 037A ' /station/trace 2>/dev/null | tail -n 1 | cut -d ' ' -f 3)\" = 0D ] || [ \$i -ge 6000 ]; do usleep 10000; i=\$((i + 1)); done
$gpio_hold
kill -9 \$beacon; wait \$beacon; echo \"STATUS=\$?\"
sleep 1
echo \"CONTROL=\$(dd if=/dev/port bs=1 skip=890 count=1 2>/dev/null | hexdump -v -e '1/1 \"%02X\"')\"
echo \"SPEAKER=\$(dd if=/dev/port bs=1 skip=97 count=1 2>/dev/null | hexdump -v -e '1/1 \"%02X\"')\"
echo ERR-BEGIN; cat /station/err; echo ERR-END"
fi
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev; mount -t proc proc /proc; mount -t sysfs sys /sys
for m in parport parport_pc ppdev pcspkr; do insmod /modules/\$m.ko* || echo "no module \$m"; done
for m in soundcore snd snd-timer snd-pcm snd-aloop; do
  set -- /modules/\$m.ko*; [ ! -e "\$1" ] || insmod "\$1" || echo "no module \$m"
done
$gpio_setup
cd /station
$sampler_start
$recorder_start
$run_beacon
$sampler_stop
$gpio_after
$recorder_stop
$sampler_dump
echo TRACE-BEGIN; cat /station/trace; echo TRACE-END
echo OUTPUT-BEGIN; cat /station/out; echo; echo OUTPUT-END
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"
accel=()
[ "${LF_QEMU_KVM:-0}" = 1 ] && [ -w /dev/kvm ] && accel=(-enable-kvm -cpu host)
rm -f "$work/parallel.bin" "$work/speaker.wav"
timeout $((seconds + 120)) qemu-system-x86_64 "${accel[@]}" -m 256 -smp 2 -display none -monitor none \
  -no-reboot -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 parport_pc.io=0x378 parport_pc.irq=none" \
  -serial "file:$work/serial.txt" "${uart[@]}" "${recording[@]}" -parallel "file:$work/parallel.bin" \
  -audiodev "wav,id=speaker,path=$work/speaker.wav" -machine "pc,pcspk-audiodev=speaker"
if [ ${#recording[@]} -gt 0 ]; then base64 -d -i "$work/recording.b64" > "$work/recording.wav"; fi
