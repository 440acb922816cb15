# The crash test runs a few hundred updates in child processes. Its trials are independent, so
# CTest runs them as shards side by side (each a process with its own store and folders), then
# adds up the shards' kill tables; the other tests of the program are discovered as usual.
set(crash_shards 8)
set(crash_test CrashUpdate.KilledAnywhereTheNextUpdateEndsWithExactlyTheNewBuild)
set(crash_summary CrashUpdate.EveryStageIsKilledAcrossTheShards)
set(crash_reports ${CMAKE_CURRENT_BINARY_DIR}/crash-reports)
math(EXPR last_shard "${crash_shards} - 1")
foreach(shard RANGE ${last_shard})
  add_test(NAME ${crash_test}/${shard}
           COMMAND engine_crash_tests --gtest_filter=${crash_test})
  set_tests_properties(${crash_test}/${shard} PROPERTIES
    LABELS "engine;threads"  # each update child runs eight download threads
    # The limit only has to end a hang: a shard of the usual run takes well under a minute even
    # under ThreadSanitizer on a loaded machine, one of the 1,000-kill run a few minutes.
    TIMEOUT 1800
    FIXTURES_SETUP crash_shards
    ENVIRONMENT "CORBELWICK_CRASH_SHARDS=${crash_shards};CORBELWICK_CRASH_SHARD=${shard};CORBELWICK_CRASH_REPORT_DIR=${crash_reports}")
endforeach()
add_test(NAME ${crash_summary} COMMAND engine_crash_tests --gtest_filter=${crash_summary})
set_tests_properties(${crash_summary} PROPERTIES
  LABELS "engine;threads"
  FIXTURES_REQUIRED crash_shards
  ENVIRONMENT "CORBELWICK_CRASH_SHARDS=${crash_shards};CORBELWICK_CRASH_REPORT_DIR=${crash_reports}")
corbelwick_discover_tests(engine_crash_tests LABELS engine THREADS "*"
                          EXCLUDE "${crash_test}:${crash_summary}")
set(engine_tests_registered TRUE)
