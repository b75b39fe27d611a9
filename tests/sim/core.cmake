# Instruction-level tests of the 8051 core: short hand-assembled programs with
# their expected registers, memory, flags and cycle counts.
add_executable(tst_cpu8051 ${CMAKE_CURRENT_LIST_DIR}/tst_cpu8051.cpp)
set_target_properties(tst_cpu8051 PROPERTIES AUTOMOC ON)
target_link_libraries(tst_cpu8051 PRIVATE morvek_cpu8051 Qt6::Test)
add_test(NAME tst_cpu8051 COMMAND tst_cpu8051)
