# The backend's tests drive the dispatcher through the shell's own core (its private headers),
# JSON in and JSON out, with the page's messages captured in order.
target_include_directories(launcher_main_tests PRIVATE ${PROJECT_SOURCE_DIR}/shell/src)
