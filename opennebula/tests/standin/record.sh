# Sourced by the stand-ins. record_call DIR TOOL [ARG...] records one call in
# the scenario folder DIR:
#   calls.log     "TOOL ARG ARG ...": the arguments as the tool received them,
#                 one line per call;
#   commands.log  the command line exactly as the library handed it to the
#                 shell, each record ended by a NUL. The library starts
#                 "sh -c -- COMMAND" and the shell starts the tool, so the
#                 tool's parent holds the command line. A tool started some
#                 other way is recorded as "(not started by sh -c) TOOL ARG ...",
#                 which no test expects.
record_call() {
    local dir=$1 tool=$2
    shift 2
    local line=$tool arg
    for arg in "$@"; do line+=" $arg"; done
    printf '%s\n' "$line" >>"$dir/calls.log"
    local -a parent=()
    [ -r "/proc/$PPID/cmdline" ] && mapfile -d '' -t parent <"/proc/$PPID/cmdline"
    if [ "${#parent[@]}" -ge 3 ] && [ "${parent[0]##*/}" = sh ] && [ "${parent[1]}" = -c ]; then
        local at=2
        [ "${#parent[@]}" -eq 4 ] && [ "${parent[2]}" = -- ] && at=3
        printf '%s\0' "${parent[at]}" >>"$dir/commands.log"
    else
        printf '%s\0' "(not started by sh -c) $line" >>"$dir/commands.log"
    fi
}

# answer_call DIR TOOL [ARG...]: when the scenario recorded an answer for the
# call (the file answers/"TOOL ARG ..." with every "/" written as "%"), prints
# it and exits with its status (the same name + ".rc", 0 when there is none);
# otherwise returns 1.
answer_call() {
    local dir=$1 tool=$2
    shift 2
    local line=$tool arg
    for arg in "$@"; do line+=" $arg"; done
    local key=${line//\//%}
    [ -f "$dir/answers/$key" ] || return 1
    cat "$dir/answers/$key"
    local rc=0
    [ -f "$dir/answers/$key.rc" ] && rc=$(cat "$dir/answers/$key.rc")
    exit "$rc"
}
