# Update installer acceptance: real entries in the prefix's local application-data folder, and a
# program of its own in which the folder lookup and the existence query are replaced.
zevik_gtest(update_test update_test.cpp)
zevik_gtest(update_lookup_test update_lookup_test.cpp)
