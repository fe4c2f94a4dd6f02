# bash completion for quilan-invoke and quilan-admin: options, the values
# of options that take a set of words, files and directories, host names,
# and quilan-admin's commands. Installed once under each tool's name.

_quilan_invoke_options='--user --password-file --password-env --netrc --netrc-optional
  --netrc-file --transport --port --server-type --api-version --namespace --keep-alive
  --max-time --connect-timeout --max-reply-size --ca-file --ca-dir --cert --key --insecure
  --verify --verify-host --format --pretty --output --output-file --verbose --trace
  --request-file --repeat --concurrency --duration --help --version'
# The options of quilan-invoke that take the next word as their value.
_quilan_invoke_valued='-u --user --password-file --password-env --netrc-file -t --transport
  -p --port -s --server-type -V --api-version -n --namespace -T --max-time --connect-timeout
  --max-reply-size --ca-file --ca-dir --cert --key --format -o --output --output-file
  -f --request-file --repeat --concurrency --duration'

_quilan_admin_options='--host --port --user --password-env --password-file --netrc
  --netrc-optional --netrc-file --https --ca-file --ca-dir --cert --key --insecure
  --max-time --max-reply-size --format --verbose --help --version'
_quilan_admin_valued='-H --host -p --port -u --user --password-env --password-file
  --netrc-file --ca-file --ca-dir --cert --key -T --max-time --max-reply-size --format'
_quilan_admin_commands='show set clear copy rename remove-file read download commit list
  remove reboot configure initialize clone stats'

# Sets cur and prev for the word being completed; "--opt=value" (split at
# "=" by bash) counts as "--opt value".
_quilan_words()
{
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
    if [ "$cur" = "=" ]; then
        cur=
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi
}

# The words before the one being completed that are no option and no
# option's value, one per line; $1 is the list of options with a value.
_quilan_operands()
{
    local i=1 w skip=0
    while [ "$i" -lt "$COMP_CWORD" ]; do
        w=${COMP_WORDS[i]}
        if [ "$skip" = 1 ]; then
            skip=0
        elif [ "$w" = "=" ]; then
            skip=1
        elif [ "${COMP_WORDS[i+1]}" = "=" ]; then
            :
        elif [ "$w" = "--" ]; then
            :
        elif [ "${w#-}" != "$w" ]; then
            case " $(echo $1) " in *" $w "*) skip=1 ;; esac
        else
            printf '%s\n' "$w"
        fi
        i=$((i + 1))
    done
}

_quilan_reply()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen "$@" -- "$cur"))
}

_quilan_invoke()
{
    local cur prev
    _quilan_words
    case $prev in
        -t|--transport) _quilan_reply -W $'http\nhttps\nqlp\nqlps'; return ;;
        -s|--server-type)
            _quilan_reply -W $'dorvan\njorvelle\npellix\ntruvo\nskenda\nkarva'; return ;;
        --format) _quilan_reply -W $'xml\njson\ntext'; return ;;
        --password-env) _quilan_reply -v; return ;;
        --ca-dir) _quilan_reply -d; return ;;
        -u|--user) _quilan_reply -u; return ;;
        -f|--request-file|-o|--output|--output-file|--password-file|--netrc-file|--ca-file|\
        --cert|--key) _quilan_reply -f; return ;;
        -p|--port|-V|--api-version|-n|--namespace|-T|--max-time|--connect-timeout|\
        --max-reply-size|--repeat|--concurrency|--duration) COMPREPLY=(); return ;;
    esac
    # HOST comes first; what follows API is NAME VALUE pairs, no options.
    local operands
    operands=$(_quilan_operands "$_quilan_invoke_valued" | wc -l)
    if [ "$operands" -ge 2 ]; then
        COMPREPLY=()
    elif [ "${cur#-}" != "$cur" ]; then
        _quilan_reply -W "$(printf '%s\n' $_quilan_invoke_options)"
    elif [ "$operands" -eq 0 ]; then
        _quilan_reply -A hostname
    else
        COMPREPLY=()
    fi
}

_quilan_admin()
{
    local cur prev
    _quilan_words
    case $prev in
        -H|--host) _quilan_reply -A hostname; return ;;
        --format) _quilan_reply -W $'text\njson'; return ;;
        --password-env) _quilan_reply -v; return ;;
        --ca-dir) _quilan_reply -d; return ;;
        -u|--user) _quilan_reply -u; return ;;
        --password-file|--netrc-file|--ca-file|--cert|--key) _quilan_reply -f; return ;;
        -p|--port|-T|--max-time|--max-reply-size|--sort|--limit|--url) COMPREPLY=(); return ;;
    esac
    local operands command
    operands=$(_quilan_operands "$_quilan_admin_valued")
    command=$(printf '%s\n' "$operands" | head -n 1)
    if [ "${cur#-}" != "$cur" ]; then
        if [ "$command" = stats ]; then
            _quilan_reply -W $'--sort\n--limit\n--url'
        elif [ -z "$command" ]; then
            _quilan_reply -W "$(printf '%s\n' $_quilan_admin_options)"
        fi
        return
    fi
    case $command in
        '') _quilan_reply -W "$(printf '%s\n' $_quilan_admin_commands)" ;;
        stats)
            [ "$(printf '%s\n' "$operands" | wc -l)" -eq 1 ] &&
                _quilan_reply -W $'general\nserver\nclient' ;;
        configure) _quilan_reply -f ;;
        initialize) _quilan_reply -W $'empty\nfactory' ;;
        *) COMPREPLY=() ;;
    esac
}

complete -F _quilan_invoke quilan-invoke
complete -F _quilan_admin quilan-admin
