#!/bin/sh
# Every option in the help of morvek-cli's commands stands in its manual
# page, so that the page cannot fall behind the program:
#   check-manual.sh MORVEK-CLI MANUAL-PAGE
set -eu
cli=$1
page=$2
status=0
# The commands as the program lists them.
commands=$("$cli" --help | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || { echo "no commands in 'morvek-cli --help'"; exit 1; }
for command in "" $commands; do
    if [ -n "$command" ] && ! grep -q "^\.B morvek-cli $command\>" "$page"; then
        echo "'morvek-cli $command' has no synopsis in the manual page"
        status=1
    fi
    # shellcheck disable=SC2086
    options=$("$cli" $command --help | grep -o -- ' -[a-z]\>\| --[a-z][a-z-]*' | sort -u)
    for option in $options; do
        escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
        if ! grep -q -- "$escaped" "$page"; then
            echo "'morvek-cli $command' has $option; the manual page does not"
            status=1
        fi
    done
done
exit $status
