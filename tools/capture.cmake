# morvek-cli list and capture: the capture thread over the device library.
include_guard(GLOBAL)
target_sources(morvek-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CaptureCommand.cpp)
target_compile_definitions(morvek-cli PRIVATE MORVEK_CLI_CAPTURE)
target_link_libraries(morvek-cli PRIVATE morvek_capture morvek_usb morvek_firmware_image Qt6::Core)
