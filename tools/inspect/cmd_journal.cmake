# The "journal" group: reads a run journal folder through the journal store.
target_link_libraries(tavolenda-inspect PRIVATE tav_runjournal nlohmann_json::nlohmann_json)

tav_test(inspect_journal_test LABELS unit SOURCES cmd_journal.cpp cmd_journal_test.cpp
  DEPS tav_inspect_core tav_runjournal tav_testsupport nlohmann_json::nlohmann_json)
