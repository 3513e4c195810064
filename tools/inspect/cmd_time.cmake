# The time group: registration opening times.
target_link_libraries(tavolenda-inspect PRIVATE tav_universitytime tav_timeutil nlohmann_json::nlohmann_json)

tav_test(inspect_time_test LABELS unit SOURCES cmd_time.cpp cmd_time_test.cpp
  DEPS tav_inspect_core tav_universitytime tav_timeutil nlohmann_json::nlohmann_json)
