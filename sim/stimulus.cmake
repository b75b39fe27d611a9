# The I2C bus stimulus and the endless generated traffic built on it: plain
# C++, used by the tests, the benchmark, the sample capture and the emulator.
add_library(morvek_stimulus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/BusStimulus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BusStimulus.h
  ${CMAKE_CURRENT_LIST_DIR}/TrafficSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficSource.h
  ${CMAKE_CURRENT_LIST_DIR}/PortSource.h
)
target_include_directories(morvek_stimulus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(morvek_stimulus PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Writes generated traffic as a raw capture (the bundled sample, benchmark input).
add_executable(morvek-traffic ${PROJECT_SOURCE_DIR}/samples/make-traffic.cpp)
target_link_libraries(morvek-traffic PRIVATE morvek_stimulus morvek_command_line)
