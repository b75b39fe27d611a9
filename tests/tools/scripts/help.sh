#!/bin/sh
# help.TAG: morvek-cli as $1, the program beside it as $2, its command (if
# any) as $3.
prog=$(dirname "$1")/$2 name=$2 command=$3
"$prog" $command --help >out.txt 2>err.txt || exit 1
[ ! -s err.txt ] && grep -q "^usage: $name $command" out.txt && grep -q -- '--version' out.txt
