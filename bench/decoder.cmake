# bench_decoder: decode and render throughput (prints figures; not a test).
add_executable(bench_decoder ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp)
target_link_libraries(bench_decoder PRIVATE morvek_decoder morvek_stimulus)
