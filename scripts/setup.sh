#!/usr/bin/env bash
# Does all set-up on a Debian 12 machine: installs the Debian packages every part of the project
# lists, builds, then runs each part's post-build step (printer queue, ...). Safe to run again:
# what is already done is skipped quietly.
#
#   scripts/setup.sh            packages + build (build/)
#   BUILD_DIR=build-asan SANITIZE=ON scripts/setup.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-build}
sanitize=${SANITIZE:-OFF}
export VELLUMATE_ROOT=$root VELLUMATE_BUILD=$root/$build_dir

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# 1. Debian packages: every scripts/setup.d/*.packages file lists some, one per line.
mapfile -t wanted < <(cat "$root"/scripts/setup.d/*.packages | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. Pre-build steps (generated sources and the like).
for step in "$root"/scripts/setup.d/*.pre.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

# 3. Build.
if [ ! -f "$root/$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/$build_dir" -DVELLUMATE_SANITIZE="$sanitize" >/dev/null
fi
cmake --build "$root/$build_dir" -j"$(nproc)" 2>&1 | grep -E ' error:| warning:|\*\*\*' || true
test "${PIPESTATUS[0]}" = 0 || { echo "setup: build failed in $build_dir" >&2; exit 1; }
test -x "$root/$build_dir/bin/vellumate" || { echo "setup: build failed in $build_dir" >&2; exit 1; }

# 4. Post-build steps (each part's installs that need the built programs).
for step in "$root"/scripts/setup.d/*.post.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
