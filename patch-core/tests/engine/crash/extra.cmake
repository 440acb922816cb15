# The crash test runs a few hundred updates in child processes: a time limit of its own, set
# once the discovered tests are defined (the include below is appended after theirs).
set(crash_timeout_file ${CMAKE_CURRENT_BINARY_DIR}/engine_crash_timeout.cmake)
file(WRITE ${crash_timeout_file}
     "if(EXISTS \"${CMAKE_CURRENT_BINARY_DIR}/engine_crash_tests[1]_tests.cmake\")\n"
     "  set_tests_properties(CrashUpdate.KilledAnywhereTheNextUpdateEndsWithExactlyTheNewBuild\n"
     "                       PROPERTIES TIMEOUT 300)\n"
     "endif()\n")
cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${crash_timeout_file})
