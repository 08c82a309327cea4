# Benchmark programs, built with the suite but run only by scripts/bench: the measuring probe, the stand-in
# child (also browser and installer), and three baselines built with the host's own compile and link flags.
foreach(baseline bare launch windowed)
    add_executable(bench_${baseline} WIN32 ${PROJECT_SOURCE_DIR}/bench/${baseline}.cpp)
    target_include_directories(bench_${baseline} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(bench_${baseline} PRIVATE ${COMMON_FLAGS} -fno-exceptions -fno-rtti)
    target_link_options(bench_${baseline} PRIVATE -municode -mwindows ${STATIC_LINK} -s)
    target_link_libraries(bench_${baseline} PRIVATE shell32 user32 kernel32)
endforeach()

zevik_helper(bench_child ${PROJECT_SOURCE_DIR}/bench/child.cpp)

zevik_helper(bench_probe ${PROJECT_SOURCE_DIR}/bench/probe.cpp)
target_link_libraries(bench_probe PRIVATE hostcore psapi ntdll)

# The update benchmark (scripts/bench-update): real setup programs, the real Node.js and the recording
# browser, timed from the old host's exit to the new panel.
zevik_helper(bench_setup_update ${PROJECT_SOURCE_DIR}/bench/setup_update.cpp)
target_link_libraries(bench_setup_update PRIVATE e2e_harness)
