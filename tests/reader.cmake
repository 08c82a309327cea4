# The output reader: line grammar, decode, and the thread against a real pipe, window and child.
zevik_helper(childstub helpers/childstub.cpp)
zevik_gtest(reader_test reader_test.cpp)
add_dependencies(reader_test childstub)
