# The "updates" group: minimum-version manifests and version comparison.
target_link_libraries(tavolenda-inspect PRIVATE tav_updatecheck tav_crypto tav_timeutil nlohmann_json::nlohmann_json)

tav_test(inspect_updates_test LABELS unit SOURCES cmd_updates.cpp cmd_updates_test.cpp
  DEPS tav_inspect_core tav_updatecheck tav_crypto tav_timeutil tav_testsupport nlohmann_json::nlohmann_json)
