# The grades group: grade lists, start pages and exam registration pages.
target_link_libraries(tavolenda-inspect PRIVATE tav_grades tav_html nlohmann_json::nlohmann_json)

tav_test(inspect_grades_test LABELS unit SOURCES cmd_grades.cpp cmd_grades_test.cpp
  DEPS tav_inspect_core tav_testsupport tav_grades tav_html nlohmann_json::nlohmann_json)
