# morvek_translations: the Japanese catalogue, compiled by lrelease at build
# time and embedded as ":/Morvek/morvek_ja.qm" beside the firmware image.
# Startup.cpp (app/) names the resource's initialiser so that a static link
# keeps it. `update_translations` runs lupdate over the app's sources and
# forms only, never over generated files in the build folder.
add_library(morvek_translations OBJECT)
qt_add_translations(morvek_translations
  TS_FILES ${CMAKE_CURRENT_LIST_DIR}/morvek_ja.ts
  RESOURCE_PREFIX /Morvek
  SOURCES
    ${PROJECT_SOURCE_DIR}/app/Morvek.cpp
    ${PROJECT_SOURCE_DIR}/app/Morvek.ui
    ${PROJECT_SOURCE_DIR}/app/LogFile.cpp
    ${PROJECT_SOURCE_DIR}/app/FormProductInfo.cpp
    ${PROJECT_SOURCE_DIR}/app/FormProductInfo.ui
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/app
  LUPDATE_OPTIONS -no-obsolete -locations none)
target_link_libraries(morvek_translations PRIVATE Qt6::Core)
