# Tests of the headless world itself (tests/harness/world). One GoogleTest binary, run under
# several worlds; each ctest entry selects the suites that match its world.
add_executable(harness_test harness_test.cpp)
# The world's own checks read the display through Xlib; the program itself links only xcb.
pkg_check_modules(XLIB REQUIRED IMPORTED_TARGET x11)
target_link_libraries(harness_test PRIVATE vellamor_core GTest::gtest GTest::gtest_main PkgConfig::XLIB)

function(vellamor_world_case name filter)
  add_test(NAME ${name} COMMAND ${VELLAMOR_WORLD} ${ARGN} -- $<TARGET_FILE:harness_test>
    --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

vellamor_world_case(harness_bare "WorldDirs.*:Bare.*")
vellamor_world_case(harness_bus "WorldDirs.*:Bus.*" --bus)
vellamor_world_case(harness_keyring "Keyring.*" --keyring)
vellamor_world_case(harness_x11 "X11.*" --x11)
vellamor_world_case(harness_desktop "X11Desktop.*" --wm --compositor)
vellamor_world_case(harness_alsa_file "AlsaFile.*" --alsa-file)
vellamor_world_case(harness_pulse "Pulse.*" --pulse)

# Nothing of a world outlives it: normal exit, failing command, SIGTERM, SIGKILL (janitor).
add_test(NAME harness_teardown COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/harness/teardown_test.sh
  ${VELLAMOR_WORLD} --pulse)
set_tests_properties(harness_teardown PROPERTIES TIMEOUT 300)
