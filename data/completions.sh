#!/bin/sh
# data/completions.sh PROGRAM FOLDER
# Writes the bash, zsh and fish completions of PROGRAM to FOLDER, read from its --help, so that
# they offer every option it has: a file after an option that takes a PATH, a folder after a
# DIR, the words of a choice such as <soft|normal|hard>, and nothing after other values.
set -eu
program=$1
folder=$2
name=$(basename "$program")
mkdir -p "$folder"

"$program" --help | awk -v name="$name" -v folder="$folder" '
# An option line is "  -o, --output-file <PATH>  Description", its description going on in
# the lines below it.
function finish() {
    if (long == "")
        return
    count++
    shorts[count] = short; longs[count] = long; values[count] = value
    sub(/[.;:(].*$/, "", description)   # the first phrase
    sub(/ +$/, "", description)
    descriptions[count] = description
    long = ""
}
function quoted(text) {
    gsub(/\047/, "\047\\\047\047", text)
    return "\047" text "\047"
}
function choices(value,    words, n, parts, k) {   # after value: locals
    # The lower-case words of <soft|normal|hard> or <auto|TEXT>.
    words = ""
    n = split(value, parts, "|")
    for (k = 1; k <= n; k++)
        if (parts[k] !~ /[A-Z]/)
            words = words (words == "" ? "" : " ") parts[k]
    return words
}
/^  -/ {
    finish()
    line = substr($0, 3)
    gap = index(line, "  ")
    optionText = gap ? substr(line, 1, gap - 1) : line
    description = gap ? substr(line, gap) : ""
    sub(/^ +/, "", description)
    short = ""; value = ""
    if (optionText ~ /^-[^-], /) {
        short = substr(optionText, 2, 1)
        optionText = substr(optionText, 5)
    }
    if (match(optionText, /<[^>]*>/)) {
        value = substr(optionText, RSTART + 1, RLENGTH - 2)
        optionText = substr(optionText, 1, RSTART - 2)
    }
    long = substr(optionText, 3)
    next
}
/^    / && long != "" {
    text = $0
    sub(/^ +/, "", text)
    description = description " " text
    next
}
{ finish() }
END {
    finish()
    bash = folder "/" name
    zsh = folder "/_" name
    fish = folder "/" name ".fish"
    function_name = "_" name
    gsub(/-/, "_", function_name)

    print "# bash completion for " name ", made from its --help" > bash
    print function_name "()" > bash
    print "{" > bash
    print "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}" > bash
    print "    case $prev in" > bash
    all = ""
    for (k = 1; k <= count; k++) {
        names = "--" longs[k] (shorts[k] != "" ? "|-" shorts[k] : "")
        all = all " --" longs[k] (shorts[k] != "" ? " -" shorts[k] : "")
        if (values[k] == "")
            continue
        if (values[k] == "PATH")
            action = "compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\"))"
        else if (values[k] == "DIR")
            action = "compopt -o filenames; COMPREPLY=($(compgen -d -- \"$cur\"))"
        else if (choices(values[k]) != "")
            action = "COMPREPLY=($(compgen -W " quoted(choices(values[k])) " -- \"$cur\"))"
        else
            action = "COMPREPLY=()"
        print "    " names ") " action "; return ;;" > bash
    }
    print "    esac" > bash
    print "    COMPREPLY=($(compgen -W " quoted(substr(all, 2)) " -- \"$cur\"))" > bash
    print "}" > bash
    print "complete -F " function_name " " name > bash

    print "#compdef " name > zsh
    print "# zsh completion for " name ", made from its --help" > zsh
    print "_arguments \\" > zsh
    for (k = 1; k <= count; k++) {
        text = descriptions[k]
        gsub(/[][]/, "\\\\&", text)
        if (shorts[k] != "")
            names = "\047(-" shorts[k] " --" longs[k] ")\047{-" shorts[k] ",--" longs[k] "}"
        else
            names = "--" longs[k]
        optionText = "[" text "]"
        if (values[k] == "PATH")
            optionText = optionText ":path:_files"
        else if (values[k] == "DIR")
            optionText = optionText ":folder:_files -/"
        else if (choices(values[k]) != "")
            optionText = optionText ":" tolower(values[k]) ":(" choices(values[k]) ")"
        else if (values[k] != "")
            optionText = optionText ":" tolower(values[k]) ": "
        print "    " names quoted(optionText) (k < count ? " \\" : "") > zsh
    }

    print "# fish completion for " name ", made from its --help" > fish
    print "complete -c " name " -f" > fish
    for (k = 1; k <= count; k++) {
        line = "complete -c " name (shorts[k] != "" ? " -s " shorts[k] : "") " -l " longs[k]
        if (values[k] == "PATH")
            line = line " -r -F"
        else if (values[k] == "DIR")
            line = line " -x -a \047(__fish_complete_directories)\047"
        else if (choices(values[k]) != "")
            line = line " -x -a " quoted(choices(values[k]))
        else if (values[k] != "")
            line = line " -x"
        print line " -d " quoted(descriptions[k]) > fish
    }
}'
