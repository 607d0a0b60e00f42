#!/bin/sh
# The "Tallowmere PDF Writer" queue (Tallowmere_PDF_Writer) in CUPS.
#
#   pdfwriter-queue.sh install   start cupsd when it is not running, then create the queue (or
#                                bring an existing one back to its settings), enabled and accepting
#   pdfwriter-queue.sh remove    delete the queue when it exists
#
# Run as root. The backend (tallowmere-pdf, root-only) must already be in CUPS's backend folder:
# the developer set-up copies it from the build, the Debian package ships it. Safe to run again;
# quiet when there is nothing to do. Exits non-zero with a message when CUPS cannot be reached.
set -eu

queue=Tallowmere_PDF_Writer
description="Tallowmere PDF Writer"
uri="tallowmere-pdf:/"

scheduler_running() { lpstat -r 2>/dev/null | grep -qx 'scheduler is running'; }
on_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }
queue_exists() { lpstat -v "$queue" >/dev/null 2>&1; }

# cupsd. Where systemd runs the machine it starts the service; elsewhere (containers, CI) the
# daemon is started directly.
start_scheduler() {
  scheduler_running && return 0
  if on_systemd; then
    systemctl start cups.service || true
  else
    cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
    if [ -x "$cupsd" ]; then "$cupsd" || true; fi
  fi
  i=0
  while [ $i -lt 50 ]; do
    scheduler_running && return 0
    sleep 0.2
    i=$((i + 1))
  done
  echo "pdfwriter-queue: the CUPS scheduler (cupsd) is not running and could not be started" >&2
  return 1
}

install_queue() {
  start_scheduler
  # A raw queue passes the job's data to the backend untouched (CUPS 2.4 warns that raw queues
  # are deprecated; that one line is dropped).
  if ! queue_exists; then
    lpadmin -p "$queue" -v "$uri" -m raw 2>&1 | { grep -v 'Raw queues are deprecated' || true; } >&2
  fi
  # The settings are applied on every run: setting a value the queue already has changes nothing.
  lpadmin -p "$queue" -v "$uri" -D "$description" \
    -o printer-is-shared=false \
    -o printer-error-policy=abort-job \
    -o printer-op-policy=authenticated
  cupsenable "$queue"
  cupsaccept "$queue"
}

remove_queue() {
  if ! scheduler_running; then
    echo "pdfwriter-queue: the CUPS scheduler (cupsd) is not running; the queue $queue was not removed" >&2
    return 1
  fi
  if queue_exists; then
    lpadmin -x "$queue"
  fi
}

case "${1:-}" in
  install) install_queue ;;
  remove) remove_queue ;;
  *)
    echo "usage: $0 install|remove" >&2
    exit 2
    ;;
esac
