# The "calendar" group: enrollment calendar texts, read and written.
target_link_libraries(tavolenda-inspect PRIVATE tav_calendaraccount tav_universitytime tav_timeutil tav_atomicfile
  nlohmann_json::nlohmann_json)

tav_test(inspect_calendar_test LABELS unit SOURCES cmd_calendar.cpp cmd_calendar_test.cpp
  DEPS tav_inspect_core tav_calendaraccount tav_universitytime tav_timeutil tav_atomicfile tav_testsupport
    nlohmann_json::nlohmann_json)
target_compile_definitions(inspect_calendar_test PRIVATE
  TAV_CALENDAR_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/calendar")
