# The backend's tests drive the dispatcher through the shell's own core (its private headers),
# JSON in and JSON out, with the page's messages captured in order.
target_include_directories(launcher_main_tests PRIVATE ${PROJECT_SOURCE_DIR}/shell/src)

# The fake game for the launch tests: a program of our own that records how it was started.
find_package(nlohmann_json REQUIRED)
add_executable(fake_game ${CMAKE_CURRENT_SOURCE_DIR}/tests/main/fake_game/fake_game.cpp)
target_link_libraries(fake_game PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(launcher_main_tests fake_game)
target_compile_definitions(launcher_main_tests PRIVATE FAKE_GAME="$<TARGET_FILE:fake_game>")
