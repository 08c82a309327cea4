# Nothing of a run outside the build folder: a prefix started as scripts/test starts one, and a program in
# it that saves a Start Menu shortcut through scripts/wine-run, leave nothing in a home of their own and
# nothing running once the prefix is stopped.
zevik_helper(shortcut_probe helpers/shortcut_probe.cpp)
target_link_libraries(shortcut_probe PRIVATE ole32 uuid)
add_test(NAME TestLoop.APrefixAndAShortcutMadeInItLeaveNothingInTheHomeNorRunning
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/home-check ${CMAKE_BINARY_DIR})
set_tests_properties(TestLoop.APrefixAndAShortcutMadeInItLeaveNothingInTheHomeNorRunning PROPERTIES TIMEOUT 180)
zevik_test_needs(TestLoop.APrefixAndAShortcutMadeInItLeaveNothingInTheHomeNorRunning shortcut_probe)
