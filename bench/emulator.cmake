# bench_emulator: how fast the real firmware's sampling is emulated, as a
# multiple of real time (prints figures; not a test).
add_executable(bench_emulator ${CMAKE_CURRENT_LIST_DIR}/bench_emulator.cpp)
target_link_libraries(bench_emulator PRIVATE morvek_fx2 morvek_stimulus)
target_include_directories(bench_emulator PRIVATE ${PROJECT_SOURCE_DIR}/usb)
target_compile_definitions(bench_emulator PRIVATE
  MORVEK_FIRMWARE_IMAGE="${PROJECT_SOURCE_DIR}/resources/IoBurstRead.bix")
