# The capture thread: Qt Core and the usb/ interface only; the backend is
# handed in by the front end.
add_library(morvek_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Thread.h
)
set_target_properties(morvek_capture PROPERTIES AUTOMOC ON)
target_include_directories(morvek_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(morvek_capture
  PUBLIC morvek_decoder morvek_usb_api Qt6::Core
  PRIVATE morvek_firmware_image)
