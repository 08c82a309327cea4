# The window procedure on a real window, fed by the real reader, with message boxes answered by a thread.
zevik_helper(window_child helpers/window_child.cpp)
zevik_helper(window_browser helpers/window_browser.cpp)
zevik_gtest(window_test window_test.cpp LIMIT 120) # one test holds a box open past the 45 s stop deadline
add_dependencies(window_test window_child window_browser)
