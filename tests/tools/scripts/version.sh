#!/bin/sh
# version.TAG: morvek-cli as $1, the project's version as $2, the program
# beside it as $3, its command (if any) as $4.
version=$2 prog=$(dirname "$1")/$3 name=$3 command=$4
"$prog" $command --version >out.txt 2>err.txt || exit 1
[ ! -s err.txt ] && [ "$(cat out.txt)" = "$name $version" ]
