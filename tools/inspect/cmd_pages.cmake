# The page group: session state, course pages, result classification, catalog pages.
target_link_libraries(tavolenda-inspect PRIVATE tav_coursepage tav_lpissession tav_lvcatalog tav_timeutil
  nlohmann_json::nlohmann_json)

tav_test(inspect_pages_test LABELS unit SOURCES cmd_pages.cpp cmd_pages_test.cpp
  DEPS tav_inspect_core tav_testsupport tav_coursepage tav_lpissession tav_lvcatalog tav_timeutil nlohmann_json::nlohmann_json)
