# The 8051 core: instruction execution, timing and disassembly from one opcode table.
add_library(morvek_cpu8051 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Cpu8051.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cpu8051.h
  ${CMAKE_CURRENT_LIST_DIR}/Opcodes8051.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Opcodes8051.h
)
target_include_directories(morvek_cpu8051 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_features(morvek_cpu8051 PUBLIC cxx_std_20)
set_target_properties(morvek_cpu8051 PROPERTIES POSITION_INDEPENDENT_CODE ON)
