# Fuzz targets. Each target is one source defining LLVMFuzzerTestOneInput and a committed corpus.
#
# In the `fuzz` preset (clang, QUILLET_SANITIZE=fuzz) a target is a libFuzzer binary, and the ctest
# entry replays its corpus through libFuzzer itself. In every other build it is linked with our
# own replay driver instead, so that the test command feeds each corpus through the code (under
# AddressSanitizer in the asan preset) without needing clang. Both entries take seconds.
add_custom_target(quillet_fuzz)

# quillet_fuzz_target(NAME SOURCES ... DEPS ... CORPUS dir)
function(quillet_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "quillet_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(_corpus "${F_CORPUS}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "quillet_fuzz_target(${name}): no corpus folder ${_corpus}")
  endif()
  set(_exe fuzz_${name})
  if(QUILLET_SANITIZE STREQUAL "fuzz")
    add_executable(${_exe} ${F_SOURCES})
    target_link_options(${_exe} PRIVATE -fsanitize=fuzzer)
    # -runs=0 executes every corpus file once and stops.
    set(_command ${_exe} -runs=0 "${_corpus}")
  else()
    add_executable(${_exe} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    quillet_fast_link(${_exe})
    set(_command ${_exe} "${_corpus}")
  endif()
  target_link_libraries(${_exe} PRIVATE ${F_DEPS})
  quillet_flags(${_exe})
  add_dependencies(quillet_fuzz ${_exe})
  add_test(NAME fuzz_replay.${name} COMMAND ${_command})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
endfunction()
