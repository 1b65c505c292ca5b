# Sourced by every stand-in: records the call and reads what the test asked for.
# STANDIN_STATE names a folder the test owns: calls.log gets one line per call
# ("tool <arg1> <arg2> ..."), <tool>.out is printed and <tool>.rc is the exit status.
standin_tool=$(basename "$0")
standin_state=${STANDIN_STATE:-/nonexistent}
standin_record() {
    [ -d "$standin_state" ] || return 0
    { printf '%s' "$standin_tool"; for a in "$@"; do printf ' <%s>' "$a"; done; printf '\n'; } >>"$standin_state/calls.log"
}
standin_finish() {
    [ -f "$standin_state/$standin_tool.out" ] && /bin/cat "$standin_state/$standin_tool.out"
    if [ -f "$standin_state/$standin_tool.rc" ]; then exit "$(/bin/cat "$standin_state/$standin_tool.rc")"; fi
    exit 0
}
