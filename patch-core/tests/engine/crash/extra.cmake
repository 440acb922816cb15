# The crash test runs a few hundred updates in child processes: a time limit of its own, set
# once the discovered tests are defined (the include below is appended after theirs). It takes
# about 100 s under ThreadSanitizer on a loaded 8-core machine; the limit only has to end a hang.
set(crash_timeout_file ${CMAKE_CURRENT_BINARY_DIR}/engine_crash_timeout.cmake)
file(WRITE ${crash_timeout_file}
     "if(EXISTS \"${CMAKE_CURRENT_BINARY_DIR}/engine_crash_tests[1]_tests.cmake\")\n"
     "  set_tests_properties(CrashUpdate.KilledAnywhereTheNextUpdateEndsWithExactlyTheNewBuild\n"
     "                       PROPERTIES TIMEOUT 1200)\n"
     "endif()\n")
cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${crash_timeout_file})
