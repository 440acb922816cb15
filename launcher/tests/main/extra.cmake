# The backend's tests drive the dispatcher through the shell's own core (its private headers),
# JSON in and JSON out, with the page's messages captured in order.
target_include_directories(launcher_main_tests PRIVATE ${PROJECT_SOURCE_DIR}/shell/src ${PROJECT_SOURCE_DIR}/shell/tests)

# The program itself under a virtual X server (one test): its window comes up, and a second
# start hands over and ends with 0. WebKit's threads are not instrumented for ThreadSanitizer.
find_package(X11 REQUIRED)
add_executable(launcher_program_test ${CMAKE_CURRENT_LIST_DIR}/../program/program_test.cpp)
target_include_directories(launcher_program_test PRIVATE ${PROJECT_SOURCE_DIR}/shell/tests)
target_link_libraries(launcher_program_test PRIVATE test_support_headers X11::X11 GTest::gtest_main)
target_compile_definitions(launcher_program_test PRIVATE CORBELWICK_PROGRAM="$<TARGET_FILE:corbelwick>")
add_dependencies(launcher_program_test corbelwick)
corbelwick_test_program(launcher_program_test)
if(NOT CORBELWICK_SANITIZE STREQUAL "thread")
  add_test(NAME launcher_program_under_xvfb
           COMMAND ${PROJECT_SOURCE_DIR}/shell/tests/run_xvfb.sh $<TARGET_FILE:launcher_program_test>)
  set_tests_properties(launcher_program_under_xvfb PROPERTIES TIMEOUT 600 LABELS launcher)
endif()

# The fake game for the launch tests: a program of our own that records how it was started.
find_package(nlohmann_json REQUIRED)
add_executable(fake_game ${CMAKE_CURRENT_SOURCE_DIR}/tests/main/fake_game/fake_game.cpp)
target_link_libraries(fake_game PRIVATE nlohmann_json::nlohmann_json test_support_headers)
add_dependencies(launcher_main_tests fake_game)
target_compile_definitions(launcher_main_tests PRIVATE FAKE_GAME="$<TARGET_FILE:fake_game>")
