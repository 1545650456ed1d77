# bash completion for pixmuter-cli                         -*- shell-script -*-
# The options come from the program's --help and the formats from --list-formats, so
# this file never falls behind the program it completes.

_pixmuter_cli() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -t | --to)
            # Formats are taken in any case: "we" completes to Webp.
            local name
            COMPREPLY=()
            for name in $("$1" --list-formats 2>/dev/null); do
                [[ ${name,,} == "${cur,,}"* ]] && COMPREPLY+=("$name")
            done
            return
            ;;
        -f | --files-from)
            _filedir
            return
            ;;
        --out-dir)
            _filedir -d
            return
            ;;
        --if-exists)
            COMPREPLY=($(compgen -W 'replace skip number' -- "$cur"))
            return
            ;;
        -j | --jobs | --quality | --fit | --subfolder | -h | --help | -V | --version | --list-formats)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _pixmuter_cli pixmuter-cli

# ex: filetype=sh
