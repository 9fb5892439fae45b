# Prints the matches that zsh's completion system offers for a command line,
# one a line: the line is typed, with a Tab, into an interactive zsh on a
# pseudo-terminal, where compadd is wrapped to print what it adds.
# zsh -f zsh_complete.zsh FOLDER_WITH_THE_COMPLETION 'freeport --d'
zmodload zsh/zpty || exit 1
zpty shell zsh -f -i
zpty -w shell "PS1=''; RPS1=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
# A compadd asked only to filter or collect (-O, -A, -D) offers nothing.
zpty -w shell 'compadd() {
    local arg
    for arg; do
        [[ $arg == -- ]] && break
        [[ $arg == -[OAD]* ]] && { builtin compadd "$@"; return }
    done
    local -a matches
    builtin compadd -O matches "$@"
    (( $#matches )) && print -rl -- "<""match>"${^matches}
    builtin compadd "$@"
}'
zpty -w shell 'after() { print -r -- "<""done>"; exit }; comppostfuncs=(after)'
zpty -w -n shell "$2"$'\t'
while zpty -r shell line; do
    line=${line%$'\r'*}
    line=${line%$'\n'}
    [[ $line == *"<done>"* ]] && break
    [[ $line == *"<match>"* ]] && print -r -- "${line#*<match>}"
done
zpty -d shell
