# The "reports" group: the error-report sanitiser and endpoint rules.
target_link_libraries(tavolenda-inspect PRIVATE tav_telemetry tav_environment nlohmann_json::nlohmann_json)

tav_test(inspect_reports_test LABELS unit SOURCES cmd_reports.cpp cmd_reports_test.cpp
  DEPS tav_inspect_core tav_telemetry tav_environment nlohmann_json::nlohmann_json)
