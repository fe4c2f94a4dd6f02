#!/bin/sh
# Fails when an object of the given archives or object files refers to a
# symbol through which a C++ exception could be raised or caught: the throw
# and catch machinery, the standard library's __throw_* helpers, throwing
# operator new, and the standard types whose members throw. The nothrow
# forms of operator new are fine. Prints every offending object and symbol.
#
# Usage: no_throw_check.sh NM FILE...
set -eu
nm=$1
shift
[ $# -gt 0 ] || { echo "no files to check" >&2; exit 2; }
for f in "$@"; do
  [ -s "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

forbidden='__cxa_throw$|__cxa_allocate_exception$|__cxa_begin_catch$|__cxa_end_catch$'
forbidden="$forbidden|__cxa_rethrow$|__cxa_bad_cast$|__cxa_bad_typeid$|__cxa_guard_abort$"
forbidden="$forbidden|__gxx_personality_v0$|^_ZSt[0-9]+__throw_"
forbidden="$forbidden|^_Zn[wa]m(St11align_val_t)?$"
forbidden="$forbidden|12basic_string[^_]|^_ZNS[sb]|St6vector|St12system_error|St6thread|St8function"

# nm -A prints "archive:object:[address] type symbol"; each line becomes
# "archive:object: symbol", the symbol kept mangled so that the patterns see
# the exact names.
listing=$("$nm" -A "$@" | awk '{ where = $1; sub(/:[0-9a-fA-F]*$/, ":", where); print where, $NF }')
[ -n "$listing" ] || { echo "nm listed no symbols" >&2; exit 2; }
bad=$(printf '%s\n' "$listing" | awk -v re="$forbidden" '$2 ~ re')
if [ -n "$bad" ]; then
  echo "throwing symbols in library objects:"
  printf '%s\n' "$bad" | while read -r where sym; do
    printf '%s %s (%s)\n' "$where" "$sym" "$(printf '%s' "$sym" | c++filt)"
  done
  exit 1
fi
echo "no throwing symbols in $(printf '%s\n' "$listing" | awk '{ print $1 }' | sort -u | wc -l) objects"
