# morvek-cli: the command-line front end. The decode command is plain C++ over
# the decoder; the probe commands (list, capture) come from capture.cmake.
# How every program of ours reads its command line (morvek-cli, morvek-traffic).
add_library(morvek_command_line STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandLine.h
)
target_include_directories(morvek_command_line PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(morvek_command_line PRIVATE MORVEK_VERSION="${PROJECT_VERSION}")
target_link_libraries(morvek_command_line PUBLIC Qt6::Core)

add_executable(morvek-cli
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Commands.h
  ${CMAKE_CURRENT_LIST_DIR}/DecodeCommand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DecodeCommand.h
)
target_include_directories(morvek-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/usb)
target_compile_definitions(morvek-cli PRIVATE MORVEK_VERSION="${PROJECT_VERSION}")
target_link_libraries(morvek-cli PRIVATE morvek_decoder morvek_command_line)
install(TARGETS morvek-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# capture.cmake (owned with CaptureCommand.cpp) adds to this target:
#   target_sources(morvek-cli PRIVATE .../CaptureCommand.cpp)
#   target_compile_definitions(morvek-cli PRIVATE MORVEK_CLI_CAPTURE)
include(${CMAKE_CURRENT_LIST_DIR}/capture.cmake OPTIONAL)
