#!/usr/bin/env bash
# Checks what the guest printed (console.txt, framed by guest-scenarios.sh)
# against the scenarios' expectations and the text the server's generated
# traffic encodes (traffic-N.txt, one per plug-in). Prints every scenario with
# the guest's output, so a failure can be read without running it again.
#
# usage: check-results.sh WORKDIR     exit 0 when every scenario passed
set -uo pipefail
work=$1
console=$work/console.txt
scenarios=$work/scenarios
rm -rf "$scenarios"
mkdir -p "$scenarios"

# morvek-cli's status lines on stderr (see tools/): what each scenario looks for.
# The probe's own firmware was loaded, or found idle and kept.
downloaded_re='firmware downloaded and started'
skipped_re='firmware already running; download skipped'
# A probe that enumerated at full speed.
full_speed_re='attached at full speed'
# A read that timed out; a probe that went away.
timeout_re='stream read timed out'
# Enough complete lines that a match means something (about 0.1 s of traffic).
min_lines=20

failures=0
pass() { echo "  PASS: $*"; }
fail() {
    echo "  FAIL: $*"
    failures=$((failures + 1))
}

# Split the console into one directory per scenario: command, rc, times,
# stderr, stdout (without the newline the guest adds after it).
awk -v dir="$scenarios" '
    /^@@@ BEGIN / { name = $3; d = dir "/" name; part = ""; next }
    /^@@@ command / { sub(/^@@@ command /, ""); print > (d ".command"); next }
    /^@@@ stderr$/ { part = ".stderr"; printf "" > (d part); next }
    /^@@@ stdout$/ { part = ".stdout"; printf "" > (d part); held = ""; hasheld = 0; next }
    /^@@@ END / {
        if (part == ".stdout" && hasheld && held != "") print held > (d part)
        for (i = 4; i <= NF; i++) { split($i, kv, "="); print kv[2] > (d "." kv[1]) }
        part = ""; name = ""; next
    }
    name != "" && part == ".stderr" { print > (d part); next }
    name != "" && part == ".stdout" {
        if (hasheld) print held > (d part)
        held = $0; hasheld = 1; next
    }
' "$console"

field() { cat "$scenarios/$1.$2" 2>/dev/null; }
ran() { [ -f "$scenarios/$1.rc" ]; }

show() {
    local name=$1 what=$2
    echo
    echo "=== scenario $name: $what"
    if ! ran "$name"; then
        echo "  (did not run: the guest stopped before it)"
        return 1
    fi
    local start end
    start=$(field "$name" start) end=$(field "$name" end)
    echo "  guest ran: $(field "$name" command)"
    echo "  exit status $(field "$name" rc), $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
    echo "  stderr:"
    sed 's/^/    | /' "$scenarios/$name.stderr"
    local lines
    lines=$(wc -l <"$scenarios/$name.stdout")
    echo "  stdout: $lines lines"
    if [ "$lines" -le 12 ]; then
        sed 's/^/    | /' "$scenarios/$name.stdout"
    else
        head -n 5 "$scenarios/$name.stdout" | sed 's/^/    | /'
        echo "    | ..."
        tail -n 5 "$scenarios/$name.stdout" | sed 's/^/    | /'
    fi
    return 0
}

rc_is() { [ "$(field "$1" rc)" = "$2" ]; }
stderr_has() { grep -Eq "$2" "$scenarios/$1.stderr"; }

# The guest's decoded text must be a stretch of what the traffic encodes. Its
# first and last lines may be cut by the capture's start and end.
text_compare() {
    local name=$1 traffic=$2
    if [ ! -s "$traffic" ]; then
        echo "no traffic text from the server ($traffic)" >"$scenarios/$name.match"
        return 1
    fi
    awk -v min="$min_lines" -v traffic="$traffic" '
        { line[NR] = $0 }
        END {
            n = NR - 2
            if (n < min) { printf "only %d complete lines decoded (at least %d expected)\n", n, min; exit 1 }
            while ((getline t < traffic) > 0) sent[++m] = t
            # Where the first complete line occurs in what was sent, the rest
            # must follow line for line.
            best = 0; bestAt = 0
            for (s = 1; s <= m; s++) {
                if (sent[s] != line[2]) continue
                k = 0
                while (k < n && s + k <= m && sent[s + k] == line[2 + k]) k++
                if (k == n) { printf "%d complete lines equal lines %d-%d of the %d sent\n", n, s, s + n - 1, m; exit 0 }
                if (k > best) { best = k; bestAt = s }
            }
            if (bestAt == 0) { printf "line 2 of the guest (%s) was never sent\n", line[2]; exit 1 }
            printf "mismatch after %d equal lines (from sent line %d):\n", best, bestAt
            printf "      guest line %d: %s\n      sent  line %d: %s\n", 2 + best, line[2 + best], bestAt + best, sent[bestAt + best]
            exit 1
        }
    ' "$scenarios/$name.stdout" >"$scenarios/$name.match"
}

text_matches() {
    if text_compare "$1" "$2"; then
        pass "decoded text: $(cat "$scenarios/$1.match")"
    else
        fail "decoded text: $(cat "$scenarios/$1.match")"
    fi
}

# A value from the server's status line just before (or just after) a scenario.
status_before() {
    awk -v name="$1" -v key="$2" '
        /^@@@ server status -> / { last = $0 }
        $0 == "@@@ BEGIN " name { print last; exit }
    ' "$console" | grep -o "$2=[^ ]*" | cut -d= -f2
}
status_after() {
    awk -v name="$1" '
        $1 == "@@@" && $2 == "END" && $3 == name { after = 1; next }
        after && /^@@@ server status -> / { print; exit }
    ' "$console" | grep -o "$2=[^ ]*" | cut -d= -f2
}

echo "--- guest console, server commands and timing"
grep -E '^@@@ (init|server|probe|guest)' "$console" | sed 's/^@@@ /  /'
grep -q '^@@@ guest done' "$console" || fail "the guest did not finish its scenarios"

if show no-probe "before the server connects the probe, list sees none"; then
    if rc_is no-probe 0 && ! grep -qi '04b4:8613\|fx2' "$scenarios/no-probe.stdout"; then
        pass "no probe listed"
    else
        fail "expected exit 0 and no probe in the list"
    fi
fi

if show list "the probe is connected at high speed; list sees it"; then
    if rc_is list 0 && grep -qi '04b4:8613\|fx2' "$scenarios/list.stdout"; then
        pass "the probe is listed"
    else
        fail "expected exit 0 and the probe (04b4:8613) in the list"
    fi
fi

if show first-capture "first capture: firmware download at alternate setting 0, drain, stream"; then
    rc_is first-capture 0 && pass "exit status 0" || fail "expected exit status 0"
    stderr_has first-capture "$downloaded_re" && pass "the firmware was downloaded" ||
        fail "no download line on stderr (/$downloaded_re/)"
    # What the probe saw from plugging in to the end of the first capture.
    steps=$(awk '
        /probe plugged in at high speed/ { on = 1 }
        !on { next }
        /set_alt_setting 0 0/ { exit }
        /control 40 a0 e600 0000 len 1 \[01\]/ { printf "hold " }
        /control 40 a0 [0-3]000 0000 len 4096: ok/ { printf "chunk " }
        /control 40 a0 e600 0000 len 1 \[00\]/ { printf "run " }
        /set_alt_setting 0 1: ok/ { printf "alt1 " }
        /bulk IN 86: 2048 of 2048 bytes, ok/ { printf "drain " }
        /control c0 00 / { printf "test " }
        /control 40 d1 0000 0000 len 0: ok/ { printf "start " }
    ' "$work/server.log")
    # Download, drain, start; at the stop the CPU is reset and drained again.
    if [ "$steps" = "hold chunk chunk chunk chunk run alt1 drain start hold run drain " ]; then
        pass "the probe saw: $steps"
    else
        fail "the probe saw '$steps', expected: hold, 4 chunks, run, alternate setting 1, the 2048-byte drain, start, then at the stop hold, run, drain"
    fi
    # The host keeps a ring of reads queued, so the probe never waits for one.
    pending=$(status_after first-capture most-pending)
    if [ "${pending:-0}" -ge 3 ]; then
        pass "the guest had $pending stream reads queued at once"
    else
        fail "the guest had at most ${pending:-no} stream reads queued at once, expected its ring of 3"
    fi
    text_matches first-capture "$work/traffic-1.txt"
fi

if show second-capture "second capture: the firmware is found idle, no download"; then
    rc_is second-capture 0 && pass "exit status 0" || fail "expected exit status 0"
    if grep -q -- --repeat "$scenarios/second-capture.command"; then
        # Two captures in one process: the first may download (the previous
        # process's exit selected setting 0), the last must not.
        last=$(grep -E "$downloaded_re|$skipped_re" "$scenarios/second-capture.stderr" | tail -n 1)
        if echo "$last" | grep -Eq "$skipped_re"; then
            pass "the repeated capture skipped the download"
        else
            fail "the repeated capture did not report a skipped download (/$skipped_re/)"
        fi
    else
        if stderr_has second-capture "$downloaded_re"; then
            if grep -q 'set_alt_setting 0 0: ok' "$work/server.log"; then
                fail "the firmware was downloaded again: when the first capture's process ended, the guest kernel released the interface and selected alternate setting 0 (server log: set_alt_setting 0 0), and a probe in setting 0 is taken as freshly plugged in; morvek-cli capture needs a way to capture twice in one process (--repeat N)"
            else
                fail "the firmware was downloaded again"
            fi
        elif stderr_has second-capture "$skipped_re"; then
            pass "download skipped"
        else
            fail "no line saying the download was skipped (/$skipped_re/)"
        fi
        text_matches second-capture "$work/traffic-1.txt"
    fi
fi

if show held-capture "1.2 s into the stream the probe stops answering bulk reads until the host gives up"; then
    rc=$(field held-capture rc)
    [ "$rc" != 0 ] && pass "failure reported (exit status $rc)" || fail "a capture whose reads time out reported success"
    [ "$rc" -lt 124 ] || fail "the capture hung and was killed"
    stderr_has held-capture "$timeout_re" && pass "the time-out is named" ||
        fail "no time-out on stderr (/$timeout_re/)"
    cancels=$(status_after held-capture cancels)
    if [ "${cancels:-0}" -ge 1 ]; then
        pass "the server saw the outstanding transfer cancelled ($cancels cancel(s) so far)"
    else
        fail "the server never saw the transfer cancelled"
    fi
fi

if show after-hold "the next capture after the time-out works"; then
    rc_is after-hold 0 && pass "exit status 0" || fail "expected exit status 0"
    text_matches after-hold "$work/traffic-1.txt"
fi

if show real-time "the probe's clock at real time: the guest's turnaround against 2048 samples of buffering"; then
    rc_is real-time 0 && pass "exit status 0" || fail "expected exit status 0"
    lost=$(( $(status_after real-time lost) - $(status_before real-time lost) ))
    longest=$(status_after real-time longest-turnaround-ms)
    if text_compare real-time "$work/traffic-1.txt"; then
        pass "decoded text: $(cat "$scenarios/real-time.match")"
    elif [ "$lost" -gt 0 ]; then
        pass "decoded text differs where the probe lost $lost packets: the guest's longest turnaround between reads was $longest ms, the probe buffers 2.2 ms ($(head -n 1 "$scenarios/real-time.match"))"
    else
        fail "decoded text differs, yet the probe lost nothing: $(cat "$scenarios/real-time.match")"
    fi
    echo "  measured: $lost packets lost, longest turnaround $longest ms"
fi

if show unplugged "the server unplugs the probe 500 ms into the capture"; then
    rc=$(field unplugged rc)
    [ "$rc" != 0 ] && pass "failure reported (exit status $rc)" || fail "an unplugged probe reported success"
    [ "$rc" -lt 124 ] || fail "the capture hung and was killed"
    took=$(awk -v a="$(field unplugged start)" -v b="$(field unplugged end)" 'BEGIN { printf "%.2f", b - a }')
    if awk -v t="$took" 'BEGIN { exit !(t < 8) }'; then
        pass "ended after $took s, long before its 10 s were up"
    else
        fail "took $took s to notice"
    fi
fi

if show full-speed "the probe is attached at full speed: the warning appears"; then
    stderr_has full-speed "$full_speed_re" && pass "full-speed warning present" ||
        fail "no full-speed warning on stderr (/$full_speed_re/)"
fi

if show fast-capture "fast-mode traffic at a rate of the waveform engine"; then
    rc_is fast-capture 0 && pass "exit status 0" || fail "expected exit status 0"
    bus=$(status_after fast-capture bus)
    { [ "$bus" = 400k ] || [ "$bus" = 1M ]; } && pass "the probe sent $bus traffic" ||
        fail "the probe's traffic was '$bus', not a fast mode"
    # The waveform engine's image, not the 923 kS/s one, went into the chip.
    stderr_has fast-capture "$downloaded_re" && pass "the firmware was downloaded" ||
        fail "no download line on stderr (/$downloaded_re/)"
    grep -Eq -- '--rate [0-9]+M' "$scenarios/fast-capture.command" ||
        fail "the capture asked for no GPIF rate"
    text_matches fast-capture "$work/traffic-3.txt"
    # The probe's figures start afresh at its plug-in just before.
    echo "  measured: $(status_after fast-capture lost) packets lost, longest turnaround $(status_after fast-capture longest-turnaround-ms) ms"
fi

if show fast-held "a fast capture whose reads the probe leaves unanswered for a while"; then
    rc_is fast-held 0 && pass "exit status 0" || fail "expected exit status 0"
    dropped=$(( $(status_after fast-held dropped) - $(status_before fast-held dropped) ))
    out=$scenarios/fast-held.stdout
    lines=$(grep -cE '^[0-9]+ samples? lost$' "$out")
    logged=$(grep -E '^[0-9]+ samples? lost$' "$out" | awk '{ n += $1 } END { print n + 0 }')
    total=$(sed -n 's/^morvek-cli capture: \([0-9]*\) samples\{0,1\} lost.*/\1/p' \
        "$scenarios/fast-held.stderr" | tail -n 1)
    if [ "$dropped" -gt 0 ]; then
        pass "the probe dropped $dropped samples while its replies were held"
    else
        fail "the probe dropped nothing: the hold did not fill its buffers"
    fi
    if [ "$lines" -ge 1 ] && [ "$logged" = "$dropped" ]; then
        pass "the log's $lines loss line(s) give $logged samples, what the probe dropped"
    else
        fail "the log's $lines loss line(s) give $logged samples; the probe dropped $dropped"
    fi
    [ "${total:-none}" = "$dropped" ] && pass "the capture's total is $total samples lost" ||
        fail "the capture's total is '${total:-missing}', the probe dropped $dropped"
    grep -q 'may have been lost' "$out" &&
        fail "an exact rate reported a place where samples may have been lost"
    # The text on either side of the first gap equals the traffic.
    first=$(grep -nE '^[0-9]+ samples? lost$' "$out" | head -n 1 | cut -d: -f1)
    if [ -n "$first" ]; then
        head -n $((first - 1)) "$out" >"$scenarios/fast-held-before.stdout"
        tail -n +$((first + 1)) "$out" | sed '/^[0-9]* samples\{0,1\} lost$/,$d' \
            >"$scenarios/fast-held-after.stdout"
        for side in before after; do
            if text_compare fast-held-$side "$work/traffic-3.txt"; then
                pass "decoded text $side the gap: $(cat "$scenarios/fast-held-$side.match")"
            else
                fail "decoded text $side the gap: $(cat "$scenarios/fast-held-$side.match")"
            fi
        done
    fi
fi

echo
echo "--- server log (events)"
grep -v 'control 40 a0' "$work/server.log" | sed 's/^/  /'
echo
if [ $failures -eq 0 ]; then
    echo "usbredir guest test: all scenarios passed"
    exit 0
fi
echo "usbredir guest test: $failures check(s) failed; files in $work"
exit 1
