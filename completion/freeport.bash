# bash completion for freeport: its options, and for a port the local ports
# held right now, read from the same listing that freeport reads.

_freeport_held_ports() {
    local freeport netstat
    freeport=$(type -P freeport) || return
    netstat=${freeport%/*}/../libexec/freeport/netstat
    [[ -x $netstat ]] || return
    # Local address is the second field; the port follows its last colon.
    timeout 0.5 "$netstat" -ano 2>/dev/null |
        awk '$1 == "TCP" || $1 == "UDP" { n = split($2, a, ":"); if (a[n] != "0") print a[n] }' |
        sort -un
}

_freeport() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
        -g | --graceful | -w | --wait)
            return  # a number of seconds
            ;;
    esac
    if [[ $cur == -* ]]; then
        local options="-n --dry-run --tcp --udp -t --tree -g --graceful -w --wait --json
            -q --quiet -h --help -V --version"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(_freeport_held_ports)" -- "${cur#:}")
}

complete -F _freeport freeport
