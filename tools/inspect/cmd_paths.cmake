# The paths group: where each kind of local data lives.
target_link_libraries(tavolenda-inspect PRIVATE tav_environment tav_securestore tav_enroll nlohmann_json::nlohmann_json)

tav_test(inspect_paths_test LABELS unit SOURCES cmd_paths.cpp cmd_paths_test.cpp
  DEPS tav_inspect_core tav_environment tav_securestore tav_enroll tav_testsupport nlohmann_json::nlohmann_json)
