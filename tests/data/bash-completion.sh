#!/usr/bin/env bash
# tests/data/bash-completion.sh COMPLETION
# mosark-batch's bash completion offers the options that start with what is typed, short ones
# among them, and the words of a choice after its option.
set -euo pipefail
source "$1"

completed() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _mosark_batch
    echo "${COMPREPLY[*]}"
}

check() {
    [ "$1" = "$2" ] || { echo "offered '$1', expected '$2'" >&2; exit 1; }
}

check "$(completed mosark-batch --cheat-l)" "--cheat-level"
check "$(completed mosark-batch -q)" "-q"
check "$(completed mosark-batch --cheat-level '')" "soft normal hard"
check "$(completed mosark-batch --cheat a)" "auto"
