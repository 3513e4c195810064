# The "updates" group: minimum-version manifests, version comparison, release feeds and archives.
target_link_libraries(tavolenda-inspect PRIVATE tav_updatecheck tav_appupdater tav_appupdater_unpack tav_environment
  tav_privatefs tav_crypto tav_timeutil nlohmann_json::nlohmann_json)

tav_test(inspect_updates_test LABELS unit SOURCES cmd_updates.cpp cmd_updates_test.cpp
  DEPS tav_inspect_core tav_updatecheck tav_appupdater tav_appupdater_unpack tav_environment tav_privatefs tav_release
  tav_crypto tav_timeutil tav_testsupport nlohmann_json::nlohmann_json)
