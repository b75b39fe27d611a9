# The FX2LP around the 8051 core: registers, endpoints, the built-in USB core
# and the emulated probe as the host sees it.
add_library(morvek_fx2 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Fx2Chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Fx2Chip.h
  ${CMAKE_CURRENT_LIST_DIR}/UsbCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UsbCore.h
  ${CMAKE_CURRENT_LIST_DIR}/Fx2Probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Fx2Probe.h
  ${CMAKE_CURRENT_LIST_DIR}/PortSource.h
)
target_include_directories(morvek_fx2 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(morvek_fx2 PUBLIC morvek_cpu8051)
target_compile_features(morvek_fx2 PUBLIC cxx_std_20)
set_target_properties(morvek_fx2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
