#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the kernel's GPIO simulator (gpio-sim) as an out-of-tree module for
# the newest installed Debian kernel, the one the QEMU tests boot: Debian
# builds neither gpio-sim nor the interrupt simulator it calls (IRQ_SIM), so
# both sources go into one module. Takes the three files it needs from
# linux-source's tarball and builds against linux-headers of the same
# version; refuses a source or headers of another version than the kernel.
#   build-gpio-sim.sh OUT_DIR      -> OUT_DIR/gpio-sim.ko
set -euo pipefail
out=$(realpath -m "$1")
kver=$(ls /lib/modules | sort -V | tail -n 1)
headers=/lib/modules/$kver/build
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
image=$(version_of "linux-image-$kver")
tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$tarball" ] || { echo "build-gpio-sim: no linux-source tarball in /usr/src" >&2; exit 1; }
source_package=$(basename "$tarball" .tar.xz)
source=$(version_of "$source_package")
header_version=$(version_of "linux-headers-$kver")
if [ -z "$image" ] || [ "$source" != "$image" ] || [ "$header_version" != "$image" ]; then
  echo "build-gpio-sim: kernel $kver is $image, $source_package $source, linux-headers-$kver ${header_version:-missing}" >&2
  exit 1
fi
[ -f "$out/gpio-sim.ko" ] && [ "$(cat "$out/version" 2>/dev/null)" = "$kver $image" ] && exit 0

rm -rf "$out" && mkdir -p "$out/src"
tar -xJf "$tarball" -C "$out/src" --strip-components=3 \
  "$source_package/drivers/gpio/gpio-sim.c" "$source_package/drivers/gpio/gpiolib.h" \
  "$source_package/kernel/irq/irq_sim.c"
mv "$out/src/gpio-sim.c" "$out/src/sim-main.c"
# irq_to_desc is not exported to modules; generic_handle_irq runs the same
# handler (handle_simple_irq, which the domain's map sets) on the same
# descriptor.
grep -q 'handle_simple_irq(irq_to_desc(irqnum));' "$out/src/irq_sim.c"
sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$out/src/irq_sim.c"
printf 'obj-m := gpio-sim.o\ngpio-sim-y := sim-main.o irq_sim.o\n' > "$out/src/Kbuild"
make -s -C "$headers" M="$out/src" modules >/dev/null
strip --strip-debug -o "$out/gpio-sim.ko" "$out/src/gpio-sim.ko"
echo "$kver $image" > "$out/version"
