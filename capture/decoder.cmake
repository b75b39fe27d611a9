# The bus decoder and the text renderer: plain C++, shared by the capture
# thread, morvek-cli, the benchmark and the fuzzer.
add_library(morvek_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/BusDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BusDecoder.h
  ${CMAKE_CURRENT_LIST_DIR}/StreamRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamRenderer.h
)
target_include_directories(morvek_decoder PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# Not built as position-independent code: nothing links it into a shared
# library, and the table look-ups of the fast path run about 7 % faster.
