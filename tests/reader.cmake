# The output reader: line grammar, decode, and the thread against a real pipe, window and child.
zevik_helper(childstub helpers/childstub.cpp)
zevik_gtest(reader_test reader_test.cpp)
add_dependencies(reader_test childstub)

# The reader built again with its allocations routed to the test's trackers; its exit-code query is
# substituted in the same program.
zevik_gtest(reader_post_test reader_post_test.cpp ${PROJECT_SOURCE_DIR}/src/OutputReader.cpp
    ${PROJECT_SOURCE_DIR}/src/HostState.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/OutputReader.cpp TARGET_DIRECTORY reader_post_test
    PROPERTIES COMPILE_OPTIONS "-include;${CMAKE_CURRENT_SOURCE_DIR}/reader_track_alloc.h")
add_dependencies(reader_post_test childstub)
