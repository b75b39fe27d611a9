# morvek-cli list and capture, run as a user would: against this machine's USB
# (which in CI has no probe) and against the emulated probe (--simulate, paced
# to the wall clock, so each capture takes as long as it says).
set(cli $<TARGET_FILE:morvek-cli>)

function(morvek_capture_cli name)
  cmake_parse_arguments(C "" "PASS" "COMMAND" ${ARGN})
  add_test(NAME tools.${name} COMMAND ${C_COMMAND})
  set_tests_properties(tools.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${C_PASS}")
endfunction()

# sh -c SCRIPT with the program as $1, so scripts stay readable.
# Each runs in a folder of its own, so that tests run in parallel keep their files apart.
function(morvek_capture_script name script)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  add_test(NAME tools.${name} COMMAND sh -c "${script}" sh ${cli} WORKING_DIRECTORY ${dir})
endfunction()

# Without USB, or with USB and no probe, list says so on standard error,
# prints nothing on standard output (a script counting its lines sees none)
# and succeeds. With a probe attached there is nothing to test: skipped (77).
morvek_capture_script(list.no-probe [=[
if [ -d /dev/bus/usb ] && ! command -v lsusb >/dev/null; then exit 77; fi
if [ -d /dev/bus/usb ] && lsusb 2>/dev/null | grep -qi '04b4:8613\|0925:3881'; then exit 77; fi
"$1" list >out.txt 2>err.txt || exit 1
[ ! -s out.txt ] || { echo "standard output:"; cat out.txt; exit 1; }
[ "$(cat err.txt)" = "No probe is attached." ] || { echo "unexpected: $(cat err.txt)"; exit 1; }
]=])
set_tests_properties(tools.list.no-probe PROPERTIES SKIP_RETURN_CODE 77)
morvek_capture_cli(list.simulate COMMAND ${cli} list --simulate
  PASS "^0: Cypress FX2LP \\(no EEPROM\\) - \\[2\\]\n$")
morvek_capture_script(list.bad-option [=[
"$1" list --bogus 2>err.txt; rc=$?
[ $rc -eq 2 ] && grep -q "unknown option '--bogus'" err.txt
]=])

# A short capture from the emulated probe prints decoded transfers on standard
# output and status on standard error, and succeeds.
morvek_capture_script(capture.simulate [=[
"$1" capture --simulate --seconds 0.6 >simulate.out 2>simulate.err || { cat simulate.err; exit 1; }
cat simulate.err
grep -q 'firmware downloaded' simulate.err || exit 1
grep -q 'stopped after [0-9]* blocks' simulate.err || exit 1
# Whole lines of hexadecimal bytes, commas at repeated starts, ';' at stops.
lines=$(grep -c ';$' simulate.out)
[ "$lines" -ge 20 ] || { echo "only $lines lines"; exit 1; }
bad=$(grep -v -E '^([0-9A-F]{2} |, )*;$' simulate.out | head -n 1)
last=$(tail -n 1 simulate.out)
[ -z "$bad" ] || [ "$bad" = "$last" ] || { echo "malformed line: $bad"; exit 1; }
]=])

# Pins chosen on the command line move the generated traffic with them.
morvek_capture_script(capture.simulate-pins [=[
"$1" capture --simulate --seconds 0.4 --sda 5 --scl 2 >pins.out 2>pins.err || { cat pins.err; exit 1; }
grep -q 'SDA FD5, SCL FD2' pins.err && [ "$(grep -c ';$' pins.out)" -ge 10 ]
]=])

# The raw samples kept with --raw decode to the same text the capture printed.
morvek_capture_script(capture.raw-then-decode [=[
rm -f kept.raw
"$1" capture --simulate --seconds 0.5 --raw kept.raw >live.txt 2>live.err || { cat live.err; exit 1; }
[ -s live.txt ] || { echo "no text"; exit 1; }
size=$(wc -c <kept.raw)
[ $((size % 92160)) -eq 0 ] && [ "$size" -gt 0 ] || { echo "raw file of $size bytes"; exit 1; }
"$1" decode kept.raw >decoded.txt || exit 1
cmp live.txt decoded.txt
]=])

# Ctrl-C stops cleanly: exit 0, the text so far, and the normal stop line.
morvek_capture_script(capture.interrupt [=[
"$1" capture --simulate >interrupt.out 2>interrupt.err &
pid=$!
sleep 1.5
kill -INT $pid
wait $pid
rc=$?
cat interrupt.err
[ $rc -eq 0 ] && grep -q 'stopping' interrupt.err && grep -q 'stopped after' interrupt.err &&
    grep -q ';$' interrupt.out
]=])

# Failures: no probe, a probe number beyond the list, a raw file that cannot
# be written (exit 1); bad options (exit 2).
morvek_capture_script(capture.no-probe [=[
if [ -d /dev/bus/usb ] && ! command -v lsusb >/dev/null; then exit 77; fi
if [ -d /dev/bus/usb ] && lsusb 2>/dev/null | grep -qi '04b4:8613\|0925:3881'; then exit 77; fi
"$1" capture --seconds 1 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] && grep -q 'no probe is attached' err.txt
]=])
set_tests_properties(tools.capture.no-probe PROPERTIES SKIP_RETURN_CODE 77)
morvek_capture_script(capture.no-such-device [=[
"$1" capture --simulate --device 3 --seconds 1 2>err.txt; rc=$?
[ $rc -eq 1 ] && grep -q 'no probe number 3' err.txt
]=])
morvek_capture_script(capture.raw-unwritable [=[
"$1" capture --simulate --seconds 1 --raw /nonexistent/dir/x.raw 2>err.txt; rc=$?
[ $rc -eq 1 ] && grep -q "cannot create '/nonexistent/dir/x.raw'" err.txt
]=])
# Each usage error names the option it is about.
foreach(bad "--sda 8" "--scl -1" "--device x" "--device 256" "--seconds 0" "--seconds abc"
    "--seconds 86401" "--seconds -1" "--seconds nan" "--raw" "--raw=" "--bogus" "--sda"
    "--simulate=yes")
  string(REPLACE " " "_" tag "${bad}")
  string(REPLACE "-" "" tag "${tag}")
  string(REGEX REPLACE "[ =].*" "" option "${bad}")
  morvek_capture_script(capture.bad-option.${tag} "
\"$1\" capture --simulate ${bad} 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q 'morvek-cli capture: .*${option}' err.txt && grep -q 'capture --help' err.txt
")
endforeach()
morvek_capture_cli(capture.help COMMAND ${cli} capture --help PASS "--simulate")

# A reader that goes away (`| head`) stops the capture the normal way: the
# probe is reset, the raw samples so far are kept whole, and the command ends
# quietly with success (no SIGPIPE, no error message).
morvek_capture_script(capture.reader-goes-away [=[
rm -f kept.raw
{ "$1" capture --simulate --seconds 5 --raw kept.raw 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] || { echo "exit code $rc"; exit 1; }
! grep -q 'cannot write\|Broken pipe' err.txt || exit 1
grep -q 'stopped after [0-9]* blocks' err.txt || exit 1
blocks=$(sed -n 's/.*stopped after \([0-9]*\) blocks.*/\1/p' err.txt)
[ "$blocks" -lt 40 ] || { echo "ran on for $blocks blocks"; exit 1; }
size=$(wc -c <kept.raw)
[ "$size" -gt 0 ] && [ $((size % 92160)) -eq 0 ] || { echo "raw file of $size bytes"; exit 1; }
]=])

# A raw file that fills up stops the capture at its first failed block.
morvek_capture_script(capture.raw-disk-full [=[
[ -w /dev/full ] || exit 77
"$1" capture --simulate --seconds 5 --raw /dev/full >out.txt 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] || { echo "exit code $rc"; exit 1; }
grep -q "cannot write the raw samples to '/dev/full': No space left on device; stopping" err.txt ||
    exit 1
blocks=$(sed -n 's/.*stopped after \([0-9]*\) blocks.*/\1/p' err.txt)
[ -n "$blocks" ] && [ "$blocks" -le 2 ] || { echo "ran on for '$blocks' blocks"; exit 1; }
tail -n 1 err.txt | grep -q "cannot write the raw samples to '/dev/full': No space left on device$"
]=])
set_tests_properties(tools.capture.raw-disk-full PROPERTIES SKIP_RETURN_CODE 77)

# Decoding into a reader that goes away ends quietly with success, not
# through SIGPIPE. The input is large enough that the text cannot all fit in
# the pipe before the reader leaves.
morvek_capture_script(decode.reader-goes-away [=[
"$1" capture --simulate --seconds 1.5 --raw kept.raw >/dev/null 2>/dev/null || exit 1
for i in 1 2 3 4 5 6 7 8; do cat kept.raw; done >long.raw
{ "$1" decode long.raw 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] && [ ! -s err.txt ]
]=])

# morvek-traffic takes its numbers whole and within range, or refuses them.
set(traffic $<TARGET_FILE:morvek-traffic>)
foreach(bad "--seconds -1" "--seconds abc" "--seconds 0" "--seconds 86401" "--seconds nan"
    "--speed 0" "--speed abc" "--speed 999" "--speed 3400001" "--seed abc" "--seed -1"
    "--seed 99999999999999999999999" "--sda 8" "--scl x" "--text=" "--bogus")
  string(REPLACE " " "_" tag "${bad}")
  string(REPLACE "-" "" tag "${tag}")
  string(REGEX REPLACE "[ =].*" "" option "${bad}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/traffic.bad-option.${tag})
  file(MAKE_DIRECTORY ${dir})
  add_test(NAME tools.traffic.bad-option.${tag} COMMAND sh -c "
\"$1\" ${bad} out.raw 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q 'morvek-traffic: .*${option}' err.txt && [ ! -s out.raw ]
" sh ${traffic} WORKING_DIRECTORY ${dir})
endforeach()
# Usage errors of morvek-traffic that are not about one option.
foreach(case "no-output|" "two-outputs|a.raw b.raw" "same-pins|--sda 3 --scl 3 out.raw")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 tag)
  list(GET case 1 args)
  morvek_capture_script(traffic.usage.${tag} "
traffic=\$(dirname \"$1\")/morvek-traffic
\"\$traffic\" ${args} 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q '^morvek-traffic: ' err.txt && grep -q 'morvek-traffic --help' err.txt
")
endforeach()

# --help and --version on every program and command: on standard output,
# nothing on standard error, success.
foreach(program "cli|" "cli|decode" "cli|list" "cli|capture" "traffic|")
  string(REPLACE "|" ";" program "${program}")
  list(GET program 0 which)
  list(GET program 1 command)
  set(name morvek-${which})
  if(which STREQUAL "cli")
    set(name morvek-cli)
  endif()
  set(tag ${which}${command})
  morvek_capture_script(help.${tag} "
prog=\$(dirname \"$1\")/${name}
\"\$prog\" ${command} --help >out.txt 2>err.txt || exit 1
[ ! -s err.txt ] && grep -q '^usage: ${name} ${command}' out.txt && grep -q -- '--version' out.txt
")
  morvek_capture_script(version.${tag} "
prog=\$(dirname \"$1\")/${name}
\"\$prog\" ${command} --version >out.txt 2>err.txt || exit 1
[ ! -s err.txt ] && [ \"\$(cat out.txt)\" = '${name} ${PROJECT_VERSION}' ]
")
endforeach()

# morvek-traffic into a reader that goes away ends quietly with success.
morvek_capture_script(traffic.reader-goes-away [=[
traffic=$(dirname "$1")/morvek-traffic
{ "$traffic" --seconds 5 - 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] && [ ! -s err.txt ]
]=])
morvek_capture_script(traffic.good-options [=[
traffic=$(dirname "$1")/morvek-traffic
"$traffic" --seconds 0.2 --speed 400000 --seed 0x10 --text sent.txt out.raw || exit 1
"$1" decode out.raw >decoded.txt || exit 1
[ -s sent.txt ] && cmp sent.txt decoded.txt
]=])
