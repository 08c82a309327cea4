# The setup engine: the real setupengine.exe, and the same engine with counted file operations that can
# fail or end the process at any one of them (engine_faulty.exe), over small install folders under Wine.
add_executable(engine_faulty WIN32 ${ENGINE_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/engine/faulty_fileops.cpp
    ${CMAKE_SOURCE_DIR}/setup/engine/sysqueries.cpp)
target_compile_options(engine_faulty PRIVATE ${COMMON_FLAGS} -fno-exceptions -fno-rtti)
target_link_options(engine_faulty PRIVATE -municode -mwindows -static -static-libgcc -static-libstdc++)
target_link_libraries(engine_faulty PRIVATE shell32 user32 advapi32 iphlpapi kernel32 bcrypt)
# The same engine asking a scenario instead of the system where Wine answers otherwise than Windows:
# listeners with their owners, images reported with the links in their path resolved, a faster clock.
add_executable(engine_scripted WIN32 ${ENGINE_SOURCES} ${CMAKE_SOURCE_DIR}/setup/engine/fileops.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/engine/scripted_sysqueries.cpp)
target_compile_options(engine_scripted PRIVATE ${COMMON_FLAGS} -fno-exceptions -fno-rtti)
target_link_options(engine_scripted PRIVATE -municode -mwindows -static -static-libgcc -static-libstdc++)
target_link_libraries(engine_scripted PRIVATE shell32 user32 advapi32 iphlpapi kernel32 bcrypt ws2_32)

zevik_helper(engine_child engine/engine_child.cpp)
target_link_libraries(engine_child PRIVATE iphlpapi ws2_32)

# Every op of a swap and of a removal is ended once, and every op of each put-back too: about a
# thousand short Wine processes, which take twice as long beside the setup tests' updates. Those tables
# (from about 45 s to 140 s each, whole) run in parts side by side, each in a prefix of its own.
zevik_gtest(engine_test engine/engine_test.cpp LIBS bcrypt LIMIT 480
    PARTS Engine.FailedAtEveryOpAndItsPutBackEndedAtEveryOpTheRealRecoverLeavesOneWholeState 4
        Engine.EndedAtEveryOpTheRealRecoverLeavesOneWholeStateAndTheCommandThenFinishes 4
        Engine.TrialItsCommitAndItsPutBackEndedAtEveryOpLeaveAWholeVersionWithItsEntries 3
        Engine.EveryOpFailingFromOpNTheExitCodeSaysWhatIsLeftAndTheRealRecoverCompletes 2
        FailedTrial.EndedAtEveryOpAndResumedIsCountedExactlyOnce 2)
add_dependencies(engine_test engine_faulty engine_scripted engine_child setupengine)

# DLLs named like the system libraries that the engine uses and Windows does not count among its known
# DLLs, for the engine's copy to find beside itself; in a folder of their own, away from the test programs
# that load the real ones.
foreach(library bcrypt iphlpapi)
    add_library(planted_${library} SHARED engine/planted_dll.cpp)
    set_target_properties(planted_${library} PROPERTIES PREFIX "" OUTPUT_NAME ${library}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/planted)
    target_compile_options(planted_${library} PRIVATE ${COMMON_FLAGS})
    target_link_options(planted_${library} PRIVATE -static -static-libgcc)
    add_dependencies(engine_test planted_${library})
endforeach()
