# Build settings of our libraries and test programs, and the registration of tests with CTest.

# Every program that a test labelled `threads` runs, gathered as the tests are registered: the
# ThreadSanitizer preset builds this target alone, since it runs only those tests.
add_custom_target(threads_tests)

# corbelwick_threads_programs(<target>...): programs that tests labelled `threads` run, for tests
# registered without corbelwick_discover_tests (programs a test starts as a child come with
# add_dependencies on the test program itself).
function(corbelwick_threads_programs)
  add_dependencies(threads_tests ${ARGN})
endfunction()

# Headers that most translation units of the core and the tests parse (the records bring the
# JSON library into nearly all of them): precompiled once per target that has enough sources to
# gain from it.
set(CORBELWICK_COMMON_HEADERS <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <variant> <vector>
    <nlohmann/json.hpp>)
function(_corbelwick_precompile target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${CORBELWICK_COMMON_HEADERS} ${ARGN})
endfunction()

# corbelwick_library(<target>): build settings of a library of ours with many sources.
function(corbelwick_library target)
  _corbelwick_precompile(${target})
endfunction()

# corbelwick_test_program(<target>): build settings of a test program. Its own code is compiled
# without optimisation and with line tables only (enough for a sanitizer's or a debugger's stack
# trace) in every preset: the code under test comes from the libraries, built as the preset
# says, and optimising or fully describing test bodies (large expansions of the test macros)
# would cost a third of the build and gain nothing. corbelwick_discover_tests applies it.
function(corbelwick_test_program target)
  get_target_property(done ${target} CORBELWICK_TEST_PROGRAM)
  if(done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY CORBELWICK_TEST_PROGRAM TRUE)
  target_compile_options(${target} PRIVATE -O0 -g1)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(test_headers <gtest/gtest.h>)
  if("GTest::gmock" IN_LIST libraries)
    list(APPEND test_headers <gmock/gmock.h>)
  endif()
  _corbelwick_precompile(${target} ${test_headers})
endfunction()

# corbelwick_discover_tests(<target> [THREADS <filter>] [EXCLUDE <filter>] [LABELS <label>...]
#                           [TIMEOUT <seconds>])
#
# Registers the tests of a GoogleTest program with CTest. THREADS names the tests that start
# threads, as a --gtest_filter pattern ("*" for all of them): they are labelled `threads`, the
# label the ThreadSanitizer preset runs, and the program joins the threads_tests target. Tests
# that start no thread gain nothing from that sanitizer and are left to the other presets.
# EXCLUDE names tests registered some other way.
function(corbelwick_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "THREADS;EXCLUDE;TIMEOUT" "LABELS")
  corbelwick_test_program(${target})
  if(arg_THREADS OR "threads" IN_LIST arg_LABELS)
    corbelwick_threads_programs(${target})
  endif()
  set(minus "")
  if(arg_EXCLUDE)
    set(minus "-${arg_EXCLUDE}")
  endif()
  if(NOT arg_THREADS)
    _corbelwick_discover(${target} "${minus}" "${arg_LABELS}" "${arg_TIMEOUT}")
  else()
    _corbelwick_discover(${target} "${arg_THREADS}${minus}" "${arg_LABELS};threads" "${arg_TIMEOUT}")
    if(NOT arg_THREADS STREQUAL "*")
      set(others "-${arg_THREADS}")
      if(arg_EXCLUDE)
        string(APPEND others ":${arg_EXCLUDE}")
      endif()
      _corbelwick_discover(${target} "${others}" "${arg_LABELS}" "${arg_TIMEOUT}")
    endif()
  endif()
endfunction()

function(_corbelwick_discover target filter labels timeout)
  get_property(count TARGET ${target} PROPERTY CORBELWICK_DISCOVERIES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY CORBELWICK_DISCOVERIES ${count})
  set(list_var ${target}_tests_${count})

  set(args DISCOVERY_TIMEOUT 60 TEST_LIST ${list_var})
  if(filter)
    list(APPEND args TEST_FILTER "${filter}")
  endif()
  if(timeout)
    list(APPEND args PROPERTIES TIMEOUT ${timeout})
  endif()
  gtest_discover_tests(${target} ${args})

  # Labels are a list, which PROPERTIES cannot carry through to the discovered tests: set them
  # from a script CTest reads after the discovered list.
  list(REMOVE_ITEM labels "")
  if(labels)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${count}.cmake)
    file(WRITE ${script}
         "if(${list_var})\n"
         "  set_tests_properties(\${${list_var}} PROPERTIES LABELS [==[${labels}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
