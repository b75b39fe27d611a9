# Tests of the FX2LP chip model and of the real firmware image running on it.
set(MORVEK_FIRMWARE_IMAGE_PATH ${PROJECT_SOURCE_DIR}/resources/IoBurstRead.bix)
set(MORVEK_FIRMWARE_CONFIG_PATH ${PROJECT_SOURCE_DIR}/firmware/config.inc)

function(morvek_chip_test name)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE morvek_fx2 Qt6::Core Qt6::Test)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/usb)
  target_compile_definitions(${name} PRIVATE
    MORVEK_FIRMWARE_IMAGE="${MORVEK_FIRMWARE_IMAGE_PATH}"
    MORVEK_FIRMWARE_CONFIG="${MORVEK_FIRMWARE_CONFIG_PATH}")
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

morvek_chip_test(tst_fx2chip)
morvek_chip_test(tst_firmware_on_chip)
