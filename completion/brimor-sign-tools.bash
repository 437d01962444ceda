# bash completion for brimor-elf-sign, brimor-deb-sign, brimor-deb-verify and
# brimor-batch. Installed once per program name in bash-completion's
# completions directory; whichever name is completed first loads the four.

# The single-dash option set of the first three programs: an option can be written
# with one or two dashes and its value given after "=". Sets prev and cur to
# the option and the value for "-name=value" and "--name=value".
_brimor_split_equals()
{
    if [[ $cur == -*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        return 0
    fi
    return 1
}

# Offers the options, written with the dashes the user started with.
_brimor_options()
{
    local dashes=- name list=()
    [[ $cur == --* ]] && dashes=--
    for name in "$@"; do
        list+=("$dashes$name")
    done
    COMPREPLY=($(compgen -W '${list[@]}' -- "$cur"))
}

# Completes the value of an option both signers take (-c, -k, -wosign-conf,
# -logLevel, -timeout); false when $prev is none of them.
_brimor_signer_value()
{
    case $prev in
        -c | --c | -k | --k | -wosign-conf | --wosign-conf)
            _filedir
            ;;
        -logLevel | --logLevel)
            COMPREPLY=($(compgen -W '0 1 2 3 4 5 6' -- "$cur"))
            ;;
        -timeout | --timeout) ;;
        *)
            return 1
            ;;
    esac
}

_brimor_elf_sign()
{
    local cur prev words cword
    _init_completion -n = || return
    local split=false
    _brimor_split_equals && split=true

    # The subcommands of the split signing workflow, recognised only as the
    # first argument; their options are short (-e) or long (--elf-file).
    if ((cword > 1)); then
        local short=() long=() flags=()
        case ${words[1]} in
            hash)
                short=(-e -H -s -C)
                long=(--elf-file --outhash --extract-sign --outchunkhash)
                ;;
            sign)
                short=(-H -C -s -c -k -w)
                long=(--hash-file --chunkhash-file --sign-file --cert-file --key-file --wosign-conf)
                flags=(--no-timestamp --force --timeout)
                ;;
            attach-sign)
                short=(-e -s)
                long=(--elf-file --sign-file)
                ;;
        esac
        if ((${#short[@]})); then
            case $prev in
                --timeout) return ;;
                -[eHsCckw] | --*-file | --outhash | --extract-sign | --outchunkhash | --wosign-conf)
                    _filedir
                    return
                    ;;
            esac
            $split && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '${short[@]} ${long[@]} ${flags[@]}' -- "$cur"))
            else
                _filedir
            fi
            return
        fi
    fi

    case $prev in
        -f | --f)
            _filedir
            return
            ;;
    esac
    _brimor_signer_value && return
    $split && return

    if [[ $cur == -* ]]; then
        _brimor_options c d f force h k logLevel no-timestamp timeout wosign-conf
    elif ((cword == 1)); then
        COMPREPLY=($(compgen -W 'hash sign attach-sign' -- "$cur"))
    fi
} && complete -F _brimor_elf_sign brimor-elf-sign

_brimor_deb_sign()
{
    local cur prev words cword
    _init_completion -n = || return
    local split=false
    _brimor_split_equals && split=true

    # The store-side form: control_hash data_hash signInfo_file cert_file
    # [key_file], then double-dash options.
    if ((cword > 1)) && [[ ${words[1]} != -* ]]; then
        case $prev in
            --wosign-conf) _filedir; return ;;
            --timeout) return ;;
        esac
        $split && return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--wosign-conf --timeout --no-timestamp --force' -- "$cur"))
        elif ((cword >= 3 && cword <= 5)); then
            _filedir
        fi
        return
    fi

    case $prev in
        -f | --f)
            _filedir deb
            return
            ;;
    esac
    _brimor_signer_value && return
    $split && return

    if [[ $cur == -* ]]; then
        _brimor_options c f force h k logLevel no-timestamp timeout wosign-conf
    fi
} && complete -F _brimor_deb_sign brimor-deb-sign

_brimor_deb_verify()
{
    local cur prev words cword
    _init_completion -n = || return
    local split=false
    _brimor_split_equals && split=true

    case $prev in
        -f | --f)
            _filedir deb
            return
            ;;
        -t | --t)
            COMPREPLY=($(compgen -W '0 1 2 3 4' -- "$cur"))
            return
            ;;
        -logLevel | --logLevel)
            COMPREPLY=($(compgen -W '0 1 2 3 4 5 6' -- "$cur"))
            return
            ;;
    esac
    $split && return

    # The positional form: DEB_PATH [-d | -t N | -t N -d].
    if ((cword > 1)) && [[ ${words[1]} != -* ]]; then
        case $cword in
            2) COMPREPLY=($(compgen -W '-d -t' -- "$cur")) ;;
            4) [[ ${words[2]} == -t ]] && COMPREPLY=($(compgen -W '-d' -- "$cur")) ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        _brimor_options d f h logLevel t
    elif ((cword == 1)); then
        _filedir deb
    fi
} && complete -F _brimor_deb_verify brimor-deb-verify

# brimor-batch: GNU-style options (--name VALUE, --name=VALUE, and the short
# -j N and -t N) anywhere on the line; the first word that is neither an
# option nor an option's value is the command, the others are paths; after
# "--" every word is a path.
_brimor_batch()
{
    local cur prev words cword split
    _init_completion -s || return

    # The command word, and whether "--" came before the word completed.
    local i command='' paths_only=false
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --) paths_only=true; break ;;
            --cert | --key | --wosign-conf | --pkcs11 | --timeout | --jobs | -j | --report | --type | -t | --exclude)
                # The value, after a blank or after "=" (a word of its own).
                [[ ${words[i + 1]-} == = ]] && ((i++))
                ((i++))
                ;;
            -?*) ;;
            *) [[ -z $command ]] && command=${words[i]} ;;
        esac
    done

    if ! $paths_only; then
        case $prev in
            --cert | --key | --wosign-conf | --report)
                _filedir
                return
                ;;
            --type | -t)
                COMPREPLY=($(compgen -W '1 2 3' -- "$cur"))
                return
                ;;
            --jobs | -j | --timeout | --exclude | --pkcs11)
                return
                ;;
        esac
        $split && return
    fi

    if [[ -z $command ]]; then
        if [[ $cur == -* ]] && ! $paths_only; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'sign verify sign-digests doctor apt-hook' -- "$cur"))
        fi
        return
    fi

    local common='--dry-run --exclude --jobs -j --report --quiet --no-progress --syslog --help'
    local options
    case $command in
        sign | sign-digests)
            options="--cert --key --wosign-conf --pkcs11 --no-timestamp --timeout --force --skip-signed --no-cover-image $common"
            ;;
        verify)
            options="--type -t --require-signed --require-image $common"
            ;;
        apt-hook)
            if $paths_only || [[ $cur != -* ]]; then
                _filedir deb
                return
            fi
            options="--jobs -j --help"
            ;;
        doctor)
            # The checks take no path.
            if $paths_only || [[ $cur != -* ]]; then return; fi
            options="--timeout --help"
            ;;
        *)
            return
            ;;
    esac

    if ! $paths_only && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # sign and verify take files and directories, sign-digests a directory.
    if [[ $command == sign-digests ]]; then
        _filedir -d
    else
        _filedir
    fi
} && complete -F _brimor_batch brimor-batch

# ex: filetype=sh
