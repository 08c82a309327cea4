# End to end: the real ZEVIK.exe in temporary install layouts under Wine, with a scripted fake child, a
# recording browser and recording installers. The harness library and the helpers serve other suites too:
# link e2e_harness and the helpers come along.
zevik_helper(fakenode helpers/fakenode.cpp)
zevik_helper(browser_recorder helpers/browser_recorder.cpp)
zevik_helper(installer_recorder helpers/installer_recorder.cpp)

add_library(e2e_harness STATIC e2e/harness.cpp)
target_include_directories(e2e_harness PUBLIC e2e PRIVATE .)
target_compile_options(e2e_harness PRIVATE ${TEST_FLAGS})
target_link_libraries(e2e_harness PUBLIC shell32 user32 kernel32 advapi32)
add_dependencies(e2e_harness fakenode browser_recorder installer_recorder)
if(TARGET ZEVIK)
    add_dependencies(e2e_harness ZEVIK)
endif()

# A GoogleTest program that drives the host with the harness: zevik_e2e_test(NAME SOURCES...). It runs
# through run-traced, which gives the harness the host's traced calls (the flags of its message boxes).
function(zevik_e2e_test name)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/e2e/run-traced)
    zevik_gtest(${name} ${ARGN} LIBS e2e_harness)
endfunction()

zevik_e2e_test(e2e_test e2e/host_test.cpp LIMIT 120) # the real 30 s and 45 s deadlines, and a box after each
