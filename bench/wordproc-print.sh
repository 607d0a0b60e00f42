#!/usr/bin/env bash
# Time per document of the word-processor print step, for both branches: prints a three-page RTF
# to the PDF writer printer and waits for the PDF, as a conversion run does.
#
#   bench/wordproc-print.sh [build dir] [rounds]      (default: build, 3)
#
# Needs LibreOffice and the PDF writer queue (scripts/setup.sh). Run it by hand on a quiet machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
test_binary=$build/tests/office_print_test
[ -x "$test_binary" ] || { echo "build first: $test_binary is missing" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen VELLUMATE_BIN=$build/bin
for ((i = 1; i <= rounds; i++)); do
  "$test_binary" --gtest_filter='OfficePrint.*' 2>/dev/null | grep -E '^\[ timing \]|SKIPPED|FAILED' || true
done
