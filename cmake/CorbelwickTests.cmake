# corbelwick_discover_tests(<target> [THREADS <filter>] [EXCLUDE <filter>] [LABELS <label>...]
#                           [TIMEOUT <seconds>])
#
# Registers the tests of a GoogleTest program with CTest. THREADS names the tests that start
# threads, as a --gtest_filter pattern ("*" for all of them): they are labelled `threads`, the
# label the ThreadSanitizer preset runs. Tests that start no thread gain nothing from that
# sanitizer and are left to the other presets. EXCLUDE names tests registered some other way.
function(corbelwick_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "THREADS;EXCLUDE;TIMEOUT" "LABELS")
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
