# Start-up in-process: step order, silent failures and the clean-up, with unmakeable failures substituted.
zevik_helper(startup_child helpers/startup_child.cpp)
zevik_gtest(startup_test startup_test.cpp ${PROJECT_SOURCE_DIR}/src/Launcher.cpp)
add_dependencies(startup_test startup_child)
