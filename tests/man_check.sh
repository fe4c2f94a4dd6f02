#!/bin/sh
# Renders every manual page given as man(1) does, with groff's warnings on,
# at a fixed width of 80 columns; any warning (or failure) fails the check.
# Without man(1) the check is skipped (exit 77).
set -u
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: manual pages not checked"
  exit 77
fi
status=0
for page in "$@"; do
  err=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  rc=$?
  if [ $rc -ne 0 ] || [ -n "$err" ]; then
    echo "$page: man exited $rc"
    printf '%s\n' "$err"
    status=1
  else
    echo "$page: renders without warnings"
  fi
done
exit $status
