#!/bin/sh
# Every option that a tool's --help names appears, as a word, in the
# rendered manual page of the tool.  Without man(1): skipped (exit 77).
#   man_options_check.sh TOOL PAGE
set -u
tool=$1; page=$2
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: options of $page not checked"
  exit 77
fi
text=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -E UTF-8 -l "$page" 2>/dev/null) || exit 1
# --help may go to either stream and exit with any status.
opts=$("$tool" --help 2>&1 | grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' |
       sed 's/^[^-]*//' | sort -u)
[ -n "$opts" ] || { echo "no options found in $tool --help"; exit 1; }
status=0
for o in $opts; do
  if ! printf '%s\n' "$text" | grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|\$)"; then
    echo "$page: no entry for $o"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$page: all $(echo "$opts" | wc -l) options of --help documented"
exit $status
