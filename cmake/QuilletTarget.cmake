# Flags for the project's own targets only: the third-party trees keep their own.
set(QUILLET_WARNINGS -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wno-missing-field-initializers)

set(QUILLET_SANITIZE_FLAGS "")
if(QUILLET_SANITIZE STREQUAL "address")
  set(QUILLET_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QUILLET_SANITIZE STREQUAL "thread")
  set(QUILLET_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(QUILLET_SANITIZE STREQUAL "fuzz")
  # Coverage for libFuzzer on our code only; the fuzz targets link the fuzzer itself. clang 14
  # cannot emit coroutines under the function-type check ("Cannot represent a difference across
  # sections"), so that one check is left out.
  set(QUILLET_SANITIZE_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function
                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(NOT QUILLET_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLET_SANITIZE must be empty, address, thread or fuzz")
endif()
if(QUILLET_SANITIZE STREQUAL "fuzz")
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLET_SANITIZE_FLAGS)
  # The sanitizer runtime must be linked into every executable, whatever it contains.
  add_link_options(${QUILLET_SANITIZE_FLAGS})
  # -O1 as the sanitizers' own guides advise, and line tables, which are all a report needs to
  # name file and line (inlined frames included): together they cut the compile of our heavily
  # templated code to about 40 % of -O2 with full debug information.
  list(APPEND QUILLET_SANITIZE_FLAGS -O1 -g1)
endif()

# The hardened build: warnings fail it, and our code gets the usual guards of a process that
# serves HTTP (position-independent code is on for every target already). Only our targets: the third-party trees keep their flags, so that their cached
# objects are shared with the other presets.
set(QUILLET_HARDEN_COMPILE "")
set(QUILLET_HARDEN_LINK "")
if(QUILLET_HARDEN)
  # _FORTIFY_SOURCE checks nothing without optimisation, and warns that it does not.
  set(QUILLET_HARDEN_COMPILE -Werror -fstack-protector-strong
      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  set(QUILLET_HARDEN_LINK -pie -Wl,-z,relro,-z,now)
endif()

# What is never shipped (the test binaries and their helpers, the fuzz replays, the benchmarks)
# is linked by LLVM's linker, in half the time of the GNU one (1.0 against 2.4 s for the core
# tests under AddressSanitizer); the program itself keeps the GNU linker.
find_program(QUILLET_TEST_LINKER ld.lld)
# A test marked SHIPPED_LINK keeps the GNU linker: it tests what the linker does to the program
# (the allocation hooks' --wrap, which the two linkers apply differently to calls inside the file
# that defines the symbol).
function(quillet_fast_link target)
  get_target_property(_shipped ${target} QUILLET_SHIPPED_LINK)
  if(QUILLET_TEST_LINKER AND NOT _shipped)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# The files of `target` compiled together, 8 to a batch, once the directory that defines it has
# been read (its sources and their properties complete by then). A file with the source property
# SKIP_UNITY_BUILD_INCLUSION or flags of its own stays alone; a target with the property
# QUILLET_BATCH OFF is left as it is. The files of a batch are headers of its source, so GCC would
# warn of every coroutine frame that holds a type of a file's anonymous namespace; a file alone
# gets no such warning.
function(_quillet_batch target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quillet_write_batches [[${target}]])")
endfunction()

# The batch sources name their files relative to themselves, not by absolute path as CMake's own
# unity build does: a build in another clone then compiles the same text and finds it in the
# compiler cache. A batch is rewritten only when its text changes.
function(_quillet_write_batches target)
  get_target_property(_wanted ${target} QUILLET_BATCH)
  if(_wanted STREQUAL "OFF")
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}.batches")
  set(_batches "")
  set(_members "")
  set(_pending "")
  list(LENGTH _sources _left)
  foreach(_source IN LISTS _sources)
    math(EXPR _left "${_left} - 1")
    # A file with flags of its own is compiled alone, with them.
    set(_alone OFF)
    foreach(_own IN ITEMS SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                          COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(_value "${_source}" ${_own})
      if(_value)
        set(_alone ON)
      endif()
    endforeach()
    if(_source MATCHES "\\.(cpp|cc|cxx)$" AND NOT _source MATCHES "\\$<" AND NOT _alone)
      get_filename_component(_path "${_source}" ABSOLUTE BASE_DIR "${_source_dir}")
      file(RELATIVE_PATH _relative "${_out}" "${_path}")
      list(APPEND _pending "${_relative}")
      list(APPEND _members "${_source}")
    endif()
    list(LENGTH _pending _count)
    if(_count EQUAL 8 OR (_left EQUAL 0 AND _count GREATER 0))
      list(LENGTH _batches _index)
      set(_batch "${_out}/batch_${_index}.cpp")
      set(_text "// Compiled as one source: the files of ${target} below.\n")
      foreach(_file IN LISTS _pending)
        string(APPEND _text "#include \"${_file}\"\n")
      endforeach()
      set(_old "")
      if(EXISTS "${_batch}")
        file(READ "${_batch}" _old)
      endif()
      if(NOT _old STREQUAL _text)
        file(WRITE "${_batch}" "${_text}")
      endif()
      list(APPEND _batches "${_batch}")
      set(_pending "")
    endif()
  endforeach()
  if(_batches)
    set_source_files_properties(${_members} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${_batches})
  endif()
endfunction()

function(quillet_flags target)
  target_compile_options(${target} PRIVATE ${QUILLET_WARNINGS} ${QUILLET_SANITIZE_FLAGS}
                                           ${QUILLET_HARDEN_COMPILE})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${QUILLET_HARDEN_LINK})
  endif()
endfunction()

# quillet_module(NAME SOURCES ... DEPS ...): one static library per module.
function(quillet_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  # In the sanitizer builds (see QUILLET_UNITY_MODULES): about 900 against 560 processor-s for all
  # of our code under AddressSanitizer.
  if(QUILLET_UNITY_MODULES)
    _quillet_batch(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  quillet_flags(${name})
  # What the module may include, for the module-edge check of the tests.
  file(RELATIVE_PATH _folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE ";" "," _public "${M_DEPS}")
  string(REPLACE ";" "," _private "${M_PRIVATE_DEPS}")
  set_property(GLOBAL APPEND PROPERTY QUILLET_MODULE_EDGES "${name}|${_folder}|${_public}|${_private}")
endfunction()

# The flags of a test binary's own files.
function(_quillet_test_flags name)
  quillet_fast_link(${name})
  quillet_flags(${name})
  # Test code is built for the compiler's time, not for its own speed: -O1 (what the sanitizer
  # presets use for all of our code) took 72-87 % of the processor time of -O2 on four heavy
  # test files, and test files are half of the default build. The code under test keeps -O2.
  if(NOT QUILLET_SANITIZE_FLAGS AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # Under AddressSanitizer the undefined-behaviour checks are for the code under test, which keeps
  # them; the test files keep the address checks. The checks of both on every gtest macro and
  # coroutine of a test file were a third of its compile (40.4 against 25.8 s for the dictation
  # tests), and the sanitizer build's test files the longest part of a two-core test command.
  if(QUILLET_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  # One set of flags for the precompiled headers: Qt has its users compile with -fPIC, which
  # overrides the executables' -fPIE, so every test binary does, and links asio's and the JSON
  # library's definitions.
  target_compile_options(${name} PRIVATE -fPIC)
  target_link_libraries(${name} PRIVATE quillet_asio nlohmann_json::nlohmann_json)
endfunction()

# The tensor library's processor code beside the executable of `target`, where the engine looks
# for it (engine/processor_code.h): a link to the folder the build puts beside the program. With
# PEER, for one of the tensor library's own programs that a benchmark runs as its peer (see
# quillet_processor_code_host): that program looks for the modules right beside itself, so each
# gets a link there.
function(quillet_processor_code_beside target)
  cmake_parse_arguments(P "PEER" "" "" ${ARGN})
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    get_target_property(_dir ${target} BINARY_DIR)
  endif()
  set(_names processor-code)
  set(_targets "${QUILLET_PROCESSOR_CODE_DIR}")
  if(P_PEER)
    set(_names "")
    set(_targets "")
    foreach(_module IN LISTS QUILLET_PROCESSOR_CODE_TARGETS)
      set(_file "${CMAKE_SHARED_MODULE_PREFIX}${_module}${CMAKE_SHARED_MODULE_SUFFIX}")
      list(APPEND _names "${_file}")
      list(APPEND _targets "${QUILLET_PROCESSOR_CODE_DIR}/${_file}")
    endforeach()
  endif()
  foreach(_name _to IN ZIP_LISTS _names _targets)
    if(NOT IS_SYMLINK "${_dir}/${_name}")
      file(MAKE_DIRECTORY "${_dir}")
      file(CREATE_LINK "${_to}" "${_dir}/${_name}" SYMBOLIC)
    endif()
  endforeach()
  add_dependencies(${target} ${QUILLET_PROCESSOR_CODE_TARGETS})
endfunction()

# quillet_test(NAME LABEL SOURCES ... DEPS ... [TSAN] [NOT_WHOLE] [LOCK]): one GoogleTest binary,
# registered with ctest. TSAN marks the concurrency-heavy ones that the test command also runs under
# ThreadSanitizer: their tests get the label "tsan" and the binary joins QUILLET_TSAN_TARGETS.
# LOCK names a resource that the binary's tests hold while they run, alone among the tests that
# name it too (ctest's RESOURCE_LOCK), e.g. "system_packages" for what is installed on the machine.
function(quillet_test name)
  cmake_parse_arguments(T "TSAN;NOT_WHOLE;SHIPPED_LINK" "LABEL;TIMEOUT;LOCK" "SOURCES;DEPS;ENV"
                        ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quillet_testkit GTest::gmock_main)
  if(T_SHIPPED_LINK)
    set_property(TARGET ${name} PROPERTY QUILLET_SHIPPED_LINK ON)
  endif()
  # A test binary's files are compiled together (8 files a batch): they
  # share the parse of gtest, asio and the JSON library and the instances of their templates,
  # which took a third off the test files' compile under AddressSanitizer (1,280 against 831
  # processor-s).
  if(QUILLET_UNITY_TESTS)
    _quillet_batch(${name})
  endif()
  _quillet_test_flags(${name})
  if(TARGET quillet_test_headers)
    target_precompile_headers(${name} REUSE_FROM quillet_test_headers)
  endif()
  # The files shipped beside the program are beside the test binaries too: what they run of
  # the program finds them where it would in an installed copy.
  if(QUILLET_RESOURCES_DIR AND NOT IS_SYMLINK "${CMAKE_CURRENT_BINARY_DIR}/resources")
    file(CREATE_LINK "${QUILLET_RESOURCES_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/resources" SYMBOLIC)
  endif()
  quillet_processor_code_beside(${name})
  if(T_TSAN)
    set_property(GLOBAL APPEND PROPERTY QUILLET_TSAN_TARGETS ${name})
  endif()
  # How many tests the binary declares, for the limit of an end-to-end binary's whole run below;
  # counted when cmake configures.
  set(_count 0)
  foreach(_source IN LISTS T_SOURCES)
    file(STRINGS "${_source}" _declared REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH _declared _n)
    math(EXPR _count "${_count} + ${_n}")
  endforeach()
  set_property(TARGET ${name} PROPERTY QUILLET_TEST_COUNT ${_count})
  _quillet_register_tests(${name} ${name} "${T_LABEL}" "${T_TIMEOUT}" "${T_TSAN}" "${T_NOT_WHOLE}"
                          "${T_LOCK}" "${T_ENV}")
endfunction()

# quillet_test_again(BINARY NAME [LABEL] [TIMEOUT] [NOT_WHOLE] [LOCK] ENV ...): the tests of an
# existing test binary registered once more as NAME.*, in another environment (e.g. another
# display scale), so that the same code is not compiled and linked twice.
function(quillet_test_again binary name)
  cmake_parse_arguments(T "NOT_WHOLE" "LABEL;TIMEOUT;LOCK" "ENV" ${ARGN})
  _quillet_register_tests(${binary} ${name} "${T_LABEL}" "${T_TIMEOUT}" "" "${T_NOT_WHOLE}"
                          "${T_LOCK}" "${T_ENV}")
endfunction()

function(_quillet_register_tests binary name label timeout tsan not_whole lock env)
  if(NOT label)
    set(label unit)
  endif()
  if(NOT timeout)
    set(timeout 300)
  endif()
  # How the tests run. The sanitizer builds run every test in a process of its own (ctest's way,
  # each test discovered from the binary), which shows a test that passes only after another one.
  # The default build runs each binary once, whole and in a shuffled order (seed 7), as
  # "<name>.whole_shuffled" with the labels LABEL and "whole": that shows a test that passes only
  # alone (state one test leaves for the next, caches that outlive a test's folders), and costs a
  # process start per binary instead of one per test, with no discovery at build time. Each test
  # still runs once in every build. NOT_WHOLE marks a binary whose tests share process-wide state
  # they cannot yet run together with: it runs a test a process in the default build too, and
  # says why where it is declared. gtest names the failed tests at the end of its output, which
  # ctest shows on a failure (the presets' outputOnFailure); one test alone is the binary with
  # --gtest_filter. TIMEOUT is what one test may take: an end-to-end run may take that for each
  # of its tests, another binary six times that in all.
  if(NOT QUILLET_SANITIZE AND NOT not_whole)
    add_test(NAME ${name}.whole_shuffled
      COMMAND ${binary} --gtest_shuffle --gtest_random_seed=7)
    get_target_property(_count ${binary} QUILLET_TEST_COUNT)
    if(label STREQUAL "e2e")
      if(_count LESS 1)
        set(_count 1)
      endif()
      math(EXPR _whole_timeout "${timeout} * ${_count}")
    else()
      math(EXPR _whole_timeout "${timeout} * 6")
    endif()
    set_tests_properties(${name}.whole_shuffled PROPERTIES
      LABELS "${label};whole" TIMEOUT ${_whole_timeout})
    # ctest starts the tests with the highest cost first, and knows a test's real cost only from an
    # earlier run in the same build folder. The end-to-end binaries are the longest by far (up to
    # three minutes on two cores, against seconds for most others): they start first, the longest
    # limit first, so that the short tests fill the processors beside them and none of them runs
    # alone at the end.
    if(label STREQUAL "e2e")
      set_tests_properties(${name}.whole_shuffled PROPERTIES COST ${_whole_timeout})
    endif()
    if(env)
      set_tests_properties(${name}.whole_shuffled PROPERTIES ENVIRONMENT "${env}")
    endif()
    if(lock)
      set_tests_properties(${name}.whole_shuffled PROPERTIES RESOURCE_LOCK "${lock}")
    endif()
    return()
  endif()
  gtest_discover_tests(${binary}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  # The environment and a second label are set once the discovered tests exist: passed through
  # PROPERTIES above, a list would arrive as separate arguments and only the first would be kept.
  set(_properties "")
  if(env)
    string(APPEND _properties " ENVIRONMENT \"${env}\"")
  endif()
  if(lock)
    string(APPEND _properties " RESOURCE_LOCK \"${lock}\"")
  endif()
  if(tsan)
    string(APPEND _properties " LABELS \"${label};tsan\"")
  endif()
  if(_properties)
    set(_properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${_properties_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES${_properties})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_properties_file}")
  endif()
endfunction()

find_program(QUILLET_CCACHE ccache)
if(QUILLET_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${QUILLET_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QUILLET_CCACHE}")
endif()

# npm packages pinned by the package.json and package-lock.json in `source_dir`, installed (never
# running their scripts) into `npm_dir` in the build tree, so that build folders never share
# them. Sets `out_var` to the stamp file that later build steps depend on.
function(quillet_npm_install out_var source_dir npm_dir comment)
  find_program(QUILLET_NPM npm REQUIRED)
  set(_installed "${npm_dir}/node_modules/.package-lock.json")
  add_custom_command(
    OUTPUT "${_installed}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${npm_dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source_dir}/package.json"
            "${source_dir}/package-lock.json" "${npm_dir}"
    COMMAND "${QUILLET_NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${npm_dir}"
    DEPENDS "${source_dir}/package.json" "${source_dir}/package-lock.json"
    COMMENT "${comment}"
    VERBATIM)
  set(${out_var} "${_installed}" PARENT_SCOPE)
endfunction()
