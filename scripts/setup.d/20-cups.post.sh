#!/usr/bin/env bash
# The "Tallowmere PDF Writer" printer: cupsd running, our backend installed root-only, and the
# queue Tallowmere_PDF_Writer set up. Safe to run again; quiet when everything is in place.
set -euo pipefail

queue=Tallowmere_PDF_Writer
description="Tallowmere PDF Writer"
backend_name=tallowmere-pdf
backend_built="$VELLUMATE_BUILD/bin/$backend_name"
backend_dir="$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend"
uri="$backend_name:/"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
scheduler_running() { lpstat -r 2>/dev/null | grep -qx 'scheduler is running'; }

# 1. cupsd. Where systemd runs the machine it starts the service; elsewhere (containers, CI) we
#    start the daemon ourselves.
if ! scheduler_running; then
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    as_root systemctl start cups.service
  else
    as_root /usr/sbin/cupsd
  fi
  for _ in $(seq 1 50); do scheduler_running && break; sleep 0.2; done
  scheduler_running || { echo "setup: cupsd did not start" >&2; exit 1; }
fi

# 2. The backend: root-only (mode 0700), so cupsd runs it as root and it can become the job's user.
[ -x "$backend_built" ] || { echo "setup: $backend_built was not built" >&2; exit 1; }
installed="$backend_dir/$backend_name"
if ! as_root cmp -s "$backend_built" "$installed" ||
   [ "$(as_root stat -c '%a %U %G' "$installed")" != "700 root root" ]; then
  as_root install -o root -g root -m 0700 "$backend_built" "$installed"
fi

# 3. The queue. A raw queue passes the job's data to the backend untouched (CUPS 2.4 warns that
#    raw queues are deprecated; that one line is dropped). The settings are applied on every run:
#    lpadmin is quiet and setting a value it already has changes nothing.
if ! lpstat -v "$queue" >/dev/null 2>&1; then
  as_root lpadmin -p "$queue" -v "$uri" -m raw 2>&1 | { grep -v 'Raw queues are deprecated' || true; } >&2
fi
as_root lpadmin -p "$queue" -v "$uri" -D "$description" \
  -o printer-is-shared=false \
  -o printer-error-policy=abort-job \
  -o printer-op-policy=authenticated
as_root cupsenable "$queue"
as_root cupsaccept "$queue"
