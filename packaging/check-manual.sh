#!/bin/sh
# Every option in a program's help stands in its manual page, so that the
# page cannot fall behind the program:
#   check-manual.sh PROGRAM MANUAL-PAGE [commands]
# With "commands" the program's help lists commands (as morvek-cli's does),
# and each command's synopsis and options must be in the page too.
set -eu
program=$1
page=$2
mode=${3:-}
name=$(basename "$program")
status=0
commands=
if [ "$mode" = commands ]; then
    # The commands as the program lists them.
    commands=$("$program" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
    [ -n "$commands" ] || { echo "no commands in '$name --help'"; exit 1; }
fi
for command in "" $commands; do
    if [ -n "$command" ] && ! grep -q "^\.B $name $command\>" "$page"; then
        echo "'$name $command' has no synopsis in the manual page"
        status=1
    fi
    # shellcheck disable=SC2086
    options=$("$program" $command --help | grep -o -- ' -[a-z]\>\| --[a-z][a-z-]*' | sort -u)
    [ -n "$options" ] || { echo "no options in '$name $command --help'"; exit 1; }
    for option in $options; do
        escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
        if ! grep -q -- "$escaped" "$page"; then
            echo "'$name${command:+ $command}' has $option; the manual page does not"
            status=1
        fi
    done
done
exit $status
