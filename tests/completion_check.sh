#!/bin/sh
# The shell completions of a tool offer every long option that its --help
# names. bash: the function the file registers for the tool is run with
# COMP_WORDS set, after "TOOL" and after each CONTEXT given (words that
# come before options of their own, such as "stats general"); with --exact
# it must offer nothing beyond them; and the values of some options and
# words. zsh: the file names every option, is registered for the tool and,
# when zsh is installed, parses.
#   completion_check.sh [--exact] TOOL BASH_FILE ZSH_FILE [CONTEXT]...
set -u
exact=0
[ "$1" = --exact ] && { exact=1; shift; }
tool=$1; bash_file=$2; zsh_file=$3; shift 3
name=$(basename "$tool")
help=$("$tool" --help 2>&1 | grep -oE '(^|[][ ,|(])--[A-Za-z][A-Za-z0-9-]*' |
       sed 's/^[^-]*//' | sort -u)
[ -n "$help" ] || { echo "no options found in $tool --help"; exit 1; }
status=0

# What bash offers for the words given (the last one is being completed).
offered() {
  bash -c '
    . "$0" || exit 1
    spec=$(complete -p "$1") || exit 1
    fn=${spec#*-F }; fn=${fn%% *}
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$fn"
    printf "%s\n" "${COMPREPLY[@]}"' "$bash_file" "$name" "$@"
}

all=$(offered --)
for context in "$@"; do
  # shellcheck disable=SC2086 # a context is several words
  all=$(printf '%s\n%s\n' "$all" "$(offered $context --)")
done
all=$(printf '%s\n' "$all" | grep -- '^--' | sort -u)
for o in $help; do
  printf '%s\n' "$all" | grep -qx -- "$o" || { echo "bash: $name: $o not offered"; status=1; }
done
if [ $exact = 1 ]; then
  for o in $all; do
    printf '%s\n' "$help" | grep -qx -- "$o" || { echo "bash: $name: $o offered, not in --help"; status=1; }
  done
fi

# Values: the words bash offers (sorted, one line) after the words given,
# "--opt=" split at "=" as bash splits it.
expect() {
  want=$1; shift
  got=$(offered "$@" | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || { echo "bash: $name $*: offers '$got', not '$want'"; status=1; }
}
case $name in
  quilan-invoke)
    expect "json text xml" --format ""
    expect "json" --format = j
    expect "json text xml" --format =
    expect "http https qlp qlps" -u admin -t ""
    expect "dorvan jorvelle karva pellix skenda truvo" --server-type ""
    expect "--pretty" --pr
    expect "" -t http 127.0.0.1 volume-create volume -
    expect "" host volume-create ""
    ;;
  quilan-admin)
    expect "clear clone commit configure copy download initialize list read reboot remove remove-file rename set show stats" -H h:1 ""
    expect "client general server" -u admin stats ""
    expect "--limit --sort --url" stats server --
    expect "json text" --format ""
    expect "empty factory" initialize ""
    ;;
esac

head -n 1 "$zsh_file" | grep -qE "^#compdef( .*)? $name( |\$)" ||
  { echo "zsh: $zsh_file is not registered for $name"; status=1; }
for o in $help; do
  grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|\$)" "$zsh_file" ||
    { echo "zsh: $name: $o not in $zsh_file"; status=1; }
done
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$zsh_file" || { echo "zsh: $zsh_file does not parse"; status=1; }
fi
[ $status -eq 0 ] && echo "$name: bash and zsh offer all $(echo "$help" | wc -l) options of --help"
exit $status
