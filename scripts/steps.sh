# shellcheck shell=bash
# The steps of a test script, each with its time: sourced by scripts/test.sh and
# scripts/windows-test.sh. step NAME ends the step before (printing its time) and starts the
# next; when the script ends, however it ends, every step's time is printed, and the total,
# after the script's own steps_on_exit if it defines one.
_step_name=
_step_start=$SECONDS
_step_times=()
_script_start=$SECONDS

_step_minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

_step_end() {
    if [[ -n $_step_name ]]; then
        local took=$((SECONDS - _step_start))
        _step_times+=("$(printf '%8s  %s' "$(_step_minutes "$took")" "$_step_name")")
        printf '==== %s: %s ====\n' "$_step_name" "$(_step_minutes "$took")"
        _step_name=
    fi
}

step() {
    _step_end
    printf '\n==== %s ====\n' "$*"
    _step_name=$*
    _step_start=$SECONDS
}

_steps_summary() {
    local status=$?
    if declare -F steps_on_exit >/dev/null; then
        steps_on_exit
    fi
    _step_end
    printf '\n==== %s: step times ====\n' "$(basename "$0")"
    printf '%s\n' "${_step_times[@]}"
    printf '%8s  total%s\n' "$(_step_minutes $((SECONDS - _script_start)))" \
        "$( ((status == 0)) || echo ", failed with exit code $status")"
}
trap _steps_summary EXIT
