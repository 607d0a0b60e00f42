#!/usr/bin/env bash
# The "Tallowmere PDF Writer" printer: our backend installed root-only, cupsd running, and the
# queue Tallowmere_PDF_Writer set up. Safe to run again; quiet when everything is in place.
set -euo pipefail

backend_name=tallowmere-pdf
backend_built="$VELLUMATE_BUILD/bin/$backend_name"
backend_dir="$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# 1. The backend: root-only (mode 0700), so cupsd runs it as root and it can become the job's user.
[ -x "$backend_built" ] || { echo "setup: $backend_built was not built" >&2; exit 1; }
installed="$backend_dir/$backend_name"
if ! as_root cmp -s "$backend_built" "$installed" ||
   [ "$(as_root stat -c '%a %U %G' "$installed")" != "700 root root" ]; then
  as_root install -o root -g root -m 0700 "$backend_built" "$installed"
fi

# 2. cupsd and the queue: the same script the Debian package runs after installing.
as_root sh "$VELLUMATE_ROOT/tools/pdfwriter-backend/pdfwriter-queue.sh" install ||
  { echo "setup: the printer queue could not be set up" >&2; exit 1; }
