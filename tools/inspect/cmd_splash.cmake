# The splash group: the splash window's pixels for a picture.
target_link_libraries(tavolenda-inspect PRIVATE tav_splash tav_platform_linux tav_crypto nlohmann_json::nlohmann_json)

tav_test(inspect_splash_test LABELS unit SOURCES cmd_splash.cpp cmd_splash_test.cpp
  DEPS tav_inspect_core tav_splash tav_platform_linux tav_crypto tav_testsupport nlohmann_json::nlohmann_json)
target_compile_definitions(inspect_splash_test PRIVATE TAV_SPLASH_PNG="${CMAKE_SOURCE_DIR}/assets/splash.png")
