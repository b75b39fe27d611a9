# Golden files for morvek-cli decode: raw inputs and the text the bus stimulus
# says they encode (tests/tools/golden/make-golden.sh writes both), plus the
# command's error handling.
set(MORVEK_GOLDEN_DIR ${CMAKE_CURRENT_LIST_DIR}/golden)

# morvek_cli_check(NAME name EXIT code [INPUT file] [EXPECTED file]
#                  [STDOUT regex] [STDERR regex] ARGS args...)
function(morvek_cli_check)
  cmake_parse_arguments(C "" "NAME;EXIT;INPUT;EXPECTED;STDOUT;STDERR" "ARGS" ${ARGN})
  string(REPLACE ";" "|" args "${C_ARGS}")
  set(defines -DCOMMAND=$<TARGET_FILE:morvek-cli> "-DARGS=${args}" -DEXIT=${C_EXIT}
    -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${C_NAME}.out)
  foreach(v INPUT EXPECTED STDOUT STDERR)
    if(DEFINED C_${v})
      list(APPEND defines "-D${v}=${C_${v}}")
    endif()
  endforeach()
  add_test(NAME tools.${C_NAME}
    COMMAND ${CMAKE_COMMAND} ${defines} -P ${MORVEK_GOLDEN_DIR}/run-cli.cmake)
endfunction()

# morvek_add_golden(name input expected [args...]): decoding `input` (a file
# under golden/) with `args` prints exactly `expected`.
function(morvek_add_golden name input expected)
  morvek_cli_check(NAME decode.golden.${name} EXIT 0 EXPECTED ${MORVEK_GOLDEN_DIR}/${expected}
    ARGS decode ${ARGN} ${MORVEK_GOLDEN_DIR}/${input})
endfunction()

morvek_add_golden(worked-example worked-example.raw worked-example.txt)
morvek_add_golden(pins-and-noise pins-5-2-noisy-400k.raw pins-5-2-noisy-400k.txt --sda 5 --scl 2)
morvek_add_golden(across-blocks across-blocks.raw across-blocks.txt --sda=6 --scl=0)
morvek_add_golden(ends-inside-transfer ends-inside-transfer.raw ends-inside-transfer.txt)
morvek_add_golden(empty empty.raw empty.txt)
morvek_cli_check(NAME decode.golden.stdin EXIT 0 INPUT ${MORVEK_GOLDEN_DIR}/worked-example.raw
  EXPECTED ${MORVEK_GOLDEN_DIR}/worked-example.txt ARGS decode -)
morvek_cli_check(NAME decode.golden.stdin-default EXIT 0
  INPUT ${MORVEK_GOLDEN_DIR}/worked-example.raw
  EXPECTED ${MORVEK_GOLDEN_DIR}/worked-example.txt ARGS decode)
morvek_cli_check(NAME decode.golden.bundled-sample EXIT 0
  EXPECTED ${PROJECT_SOURCE_DIR}/samples/eeprom-session.txt
  ARGS decode ${PROJECT_SOURCE_DIR}/samples/eeprom-session.raw)
# Wrong pins decode nothing of this traffic; one pin for both lines is
# allowed but warned about.
morvek_cli_check(NAME decode.golden.same-pin EXIT 0 EXPECTED ${MORVEK_GOLDEN_DIR}/empty.txt
  STDERR "warning: SDA and SCL are the same bit \\(1\\)"
  ARGS decode --sda 1 --scl 1 ${MORVEK_GOLDEN_DIR}/worked-example.raw)

# Errors: a clear message on standard error and a non-zero exit.
morvek_cli_check(NAME decode.error.missing-file EXIT 1
  STDERR "^morvek-cli decode: cannot open '[^']*no-such-file.raw': No such file or directory\n$"
  ARGS decode ${MORVEK_GOLDEN_DIR}/no-such-file.raw)
morvek_cli_check(NAME decode.error.directory EXIT 1
  STDERR "^morvek-cli decode: cannot read '[^']*golden': Is a directory\n$"
  ARGS decode ${MORVEK_GOLDEN_DIR})
morvek_cli_check(NAME decode.error.sda-too-big EXIT 2
  STDERR "invalid value '8' for --sda \\(expected a bit index 0..7\\)"
  ARGS decode --sda 8 ${MORVEK_GOLDEN_DIR}/empty.raw)
morvek_cli_check(NAME decode.error.scl-negative EXIT 2
  STDERR "invalid value '-1' for --scl" ARGS decode --scl -1 ${MORVEK_GOLDEN_DIR}/empty.raw)
morvek_cli_check(NAME decode.error.not-a-number EXIT 2
  STDERR "invalid value '1x' for --sda" ARGS decode --sda=1x ${MORVEK_GOLDEN_DIR}/empty.raw)
morvek_cli_check(NAME decode.error.missing-value EXIT 2
  STDERR "option '--scl' needs a value \\(expected a bit index 0..7\\)" ARGS decode --scl)
morvek_cli_check(NAME decode.error.unknown-option EXIT 2
  STDERR "unknown option '--speed'.*morvek-cli decode --help" ARGS decode --speed 5 x.raw)
morvek_cli_check(NAME decode.error.two-files EXIT 2
  STDERR "unexpected argument 'b.raw'" ARGS decode a.raw b.raw)
morvek_cli_check(NAME decode.help EXIT 0
  STDOUT "^usage: morvek-cli decode \\[--sda N\\] \\[--scl N\\] \\[FILE\\|-\\]\n.*--sda N.*default 0.*--scl N.*default 1"
  STDERR "^$" ARGS decode --help)
morvek_cli_check(NAME cli.help EXIT 0 STDOUT "commands:\n  decode  " STDERR "^$" ARGS --help)
morvek_cli_check(NAME cli.help-command EXIT 0 STDOUT "^usage: morvek-cli decode" ARGS help decode)
morvek_cli_check(NAME cli.no-command EXIT 2 STDERR "^usage: morvek-cli COMMAND")
morvek_cli_check(NAME cli.unknown-command EXIT 2 STDERR "unknown command 'decod'" ARGS decod)
