#!/usr/bin/env bash
# The layer check on a scratch tree: it sees a new file before `git add`,
# passes over ignored and deleted ones, and fails on an include that reaches up.
#   check-layers-test.sh SOURCE_DIR
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$scratch"
git init -q .
mkdir -p scripts services/ground services/device services/runtime
cp "$source/scripts/check-layers" scripts/
echo '#pragma once' > services/ground/base.h
echo '#pragma once' > services/runtime/program.h
echo '#include "services/ground/base.h"' > services/device/ports.cpp
echo '#include "services/ground/base.h"' > services/device/gone.cpp
echo 'services/device/*.orig' > .gitignore
git add -A
git -c user.name=test -c user.email=test@localhost commit -qm tree
rm services/device/gone.cpp
echo '#include "services/runtime/program.h"' > services/device/ports.cpp.orig
scripts/check-layers >/dev/null 2>&1 || fail "a deleted or an ignored file was checked"

echo '#include "services/runtime/program.h"' > services/device/new.cpp
if out=$(scripts/check-layers 2>&1); then fail "a new file reaching up passed: $out"; fi
grep -q 'services/device/new.cpp includes services/runtime/program.h' <<<"$out" || fail "$out"
echo "layer check test passed"
