# The tool's Windows-free sources; the native tests compile them too.
set(KELO_TOOL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tool_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/levels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_output_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_capture_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_session_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check/check_questions.cpp
  # The library's own reader of the volume state file, so that the check
  # accepts exactly what ka_recover accepts, and what that reader needs.
  ${CMAKE_CURRENT_LIST_DIR}/../audio/ducking/state_file.cpp
  # What recover says of the entries that left: the process an instance names.
  ${CMAKE_CURRENT_LIST_DIR}/../audio/ducking/restore_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/ducking/duck_decisions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/sessions/process_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/text/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/text/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/text/volume_number.cpp)
# Where the tool's sources find their headers (besides kelo_json).
set(KELO_TOOL_INCLUDE_DIRS
  ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/../audio)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/KeloJson.cmake)
