#!/usr/bin/env bash
# Sets everything up (when needed), then runs every test: once in the normal build and once in
# the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 600
if [ "${VELLUMATE_SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_DIR=build-asan SANITIZE=ON "$root/scripts/setup.sh"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j2 --timeout 900 -LE no-sanitize
fi
echo "tests: all passed"
