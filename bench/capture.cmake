# bench_capture: the whole capture path, emulated probe to text (prints figures; not a test).
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/bench_capture.cpp)
target_link_libraries(bench_capture PRIVATE morvek_capture morvek_usb morvek_firmware_image
  morvek_decoder Qt6::Core)
