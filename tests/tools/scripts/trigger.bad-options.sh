#!/bin/sh
# trigger.bad-options: run by ctest as tools.trigger.bad-options, with
# morvek-cli as $1, in a folder of its own. Each bad trigger option is a
# usage error (status 2) whose message says what is wrong, before any probe
# is opened or any file made; capture, decode and stats alike.
cli=$1
touch a-file
status=0
check() {
    command=$1 expected=$2
    shift 2
    "$cli" $command "$@" 2>err.txt >/dev/null </dev/null
    rc=$?
    if [ $rc -ne 2 ] || ! grep -q -- "$expected" err.txt; then
        echo "morvek-cli $command $*: status $rc, expected 2 and '$expected':"
        cat err.txt
        status=1
    fi
}
for command in "capture --simulate" decode stats; do
    check "$command" 'trigger "nack addr=0x80": column 11' --trigger "nack addr=0x80"
    check "$command" '  ^' --trigger "stretch>200"
    check "$command" 'trigger "bogus": column 1: unknown word' --trigger nack --trigger "rate<90k" --trigger "bogus"
    check "$command" "invalid value '2' for --pre (expected a time with its unit: 0.2s, 200ms, 50us)" \
        --trigger nack --pre 2 --snapshots snaps
    check "$command" "invalid value '-1ms' for --post" --trigger nack --post -1ms
    check "$command" "invalid value '1e3s' for --holdoff" --trigger nack --holdoff 1e3s --snapshots snaps
    check "$command" "invalid value '0' for --max-snapshots" --trigger nack --max-snapshots 0 --snapshots snaps
    check "$command" 'act on hits; give the condition with --trigger' --snapshots snaps
    check "$command" 'give their folder with --snapshots' --trigger nack --max-snapshots 3
    check "$command" '--pre keeps samples for the snapshots' --trigger nack --pre 1s
    check "$command" "option '--trigger' needs a value" --trigger
done
check "capture --simulate" 'at most 1024 MiB' --rate 24M --trigger nack --pre 30s --post 20s --snapshots snaps
check "capture --simulate" 'act on hits' --stop
check decode "unknown option '--stop'" --trigger nack --stop
# Nothing was made on the way.
[ ! -e snaps ] || { echo "a snapshots folder was made"; status=1; }
# A folder that cannot be one is refused at the start (status 1).
"$cli" capture --simulate --trigger nack --snapshots a-file >/dev/null 2>err.txt
[ $? -eq 1 ] && grep -q "cannot write snapshots to 'a-file': it is not a folder" err.txt ||
    { cat err.txt; status=1; }
exit $status
