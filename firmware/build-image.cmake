# Builds a firmware image from the assembly sources. Run as a script:
#   cmake -DSDAS8051=... -DSDLD=... -DPACK_IMAGE=... -DSOURCE_DIR=<firmware/>
#         -DWORK_DIR=<scratch dir> -DOUTPUT=<image file> -P build-image.cmake
# Optional: -DIMAGE=GpifSampler builds the waveform-engine sampler instead of
# the default IoBurstRead. Beside OUTPUT lands the linker's symbol table
# (OUTPUT with .noi for .bix), what the layout tests check the image against;
# the scratch folder's contents are nobody's business but this script's.
# The same steps serve the firmware_image target and the rebuild test, so the
# committed image and a fresh build can only differ if the sources do.
cmake_minimum_required(VERSION 3.25)

foreach(var SDAS8051 SDLD PACK_IMAGE SOURCE_DIR WORK_DIR OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "build-image.cmake: ${var} is not set")
  endif()
endforeach()

# Link order is placement order inside CSEG.
if(NOT DEFINED IMAGE OR IMAGE STREQUAL "" OR IMAGE STREQUAL "IoBurstRead")
  set(IMAGE IoBurstRead)
  set(modules vectors startup usb sampling)
  set(config config.inc)
elseif(IMAGE STREQUAL "GpifSampler")
  set(modules gpif-vectors gpif-startup gpif-control gpif-waveform)
  set(config gpif-config.inc)
else()
  message(FATAL_ERROR "build-image.cmake: unknown IMAGE ${IMAGE}")
endif()

file(STRINGS "${SOURCE_DIR}/${config}" config_lines)
foreach(name IMAGE_SIZE IMAGE_FILL CODE_BASE)
  foreach(line IN LISTS config_lines)
    if(line MATCHES "^${name}[ \t]*=[ \t]*(0x[0-9A-Fa-f]+|[0-9]+)")
      set(${name} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "build-image.cmake: ${name} not found in ${config}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # sdas8051 prints "removing <file>" on failure; anything else is an error too.
  if(NOT rc EQUAL 0 OR err MATCHES "Error|Warning|removing")
    message(FATAL_ERROR "build-image.cmake: ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

set(objects)
foreach(module IN LISTS modules)
  # -c: no classic-8051 cycle counts in the listing; the sources carry the
  # FX2LP's own.
  run("${SDAS8051}" -plosff -c -I${SOURCE_DIR} -o ${module}.rel "${SOURCE_DIR}/${module}.asm")
  list(APPEND objects ${module}.rel)
endforeach()

# -u writes each listing with final addresses (.rst); -j the symbol table
# (.noi, "DEF name address" lines); -C rejects code beyond the image.
run("${SDLD}" -n -m -w -u -j -i ${IMAGE}.ihx -b CSEG=${CODE_BASE} -C ${IMAGE_SIZE} ${objects})
run("${PACK_IMAGE}" ${IMAGE}.ihx ${IMAGE}.bix ${IMAGE_SIZE} ${IMAGE_FILL})

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(COPY_FILE "${WORK_DIR}/${IMAGE}.bix" "${OUTPUT}" ONLY_IF_DIFFERENT)
get_filename_component(output_stem "${OUTPUT}" NAME_WLE)
file(COPY_FILE "${WORK_DIR}/${IMAGE}.noi" "${output_dir}/${output_stem}.noi" ONLY_IF_DIFFERENT)
