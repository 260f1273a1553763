# The tool's Windows-free sources; the native tests compile them too.
set(KELO_TOOL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tool_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/levels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp)
