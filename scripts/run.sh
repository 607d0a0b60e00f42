#!/usr/bin/env bash
# Sets everything up (when needed) and starts Vellumate.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display for the window: show the work with the batch converter on the sample documents.
  out=$root/build/sample-tiffs
  echo "There is no display to open the window on: converting the sample documents with vellumate-convert."
  status=0
  "$root/build/bin/vellumate-convert" --overwrite -o "$out" "$root/build/bin/Samples" || status=$?
  echo "The TIFFs are in $out"
  echo "The window can be started on a virtual display with:"
  echo "  xvfb-run -a $root/build/bin/vellumate"
  exit $status
fi
exec "$root/build/bin/vellumate"
