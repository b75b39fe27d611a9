# morvek_usb: the libusb backend for real probes and the emulated-probe
# backend. Front ends pick one when they construct their UsbLibrary.
add_library(morvek_usb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LibUsbLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LibUsbLibrary.h
  ${CMAKE_CURRENT_LIST_DIR}/SimUsbLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimUsbLibrary.h
  ${CMAKE_CURRENT_LIST_DIR}/UsbDevice.h
  ${CMAKE_CURRENT_LIST_DIR}/UsbLog.h
  ${CMAKE_CURRENT_LIST_DIR}/DeviceErrors.h
)
set_target_properties(morvek_usb PROPERTIES AUTOMOC ON)
target_include_directories(morvek_usb PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/sim)
target_link_libraries(morvek_usb
  PUBLIC morvek_usb_api morvek_fx2 morvek_stimulus Qt6::Core
  PRIVATE PkgConfig::LIBUSB)
