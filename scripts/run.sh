#!/usr/bin/env bash
# Sets everything up (when needed) and starts Vellumate.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vellumate is built and its printer is ready, but there is no display to open its window on."
  echo "Start it on a virtual display with:"
  echo "  xvfb-run -a $root/build/bin/vellumate"
  exit 0
fi
exec "$root/build/bin/vellumate"
