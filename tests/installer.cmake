# Update installer acceptance: real entries in the prefix's local application-data folder, and a
# program of its own in which the folder lookup and the existence query are replaced.
zevik_gtest(installer_check_test installer_check_test.cpp)
zevik_gtest(installer_lookup_test installer_lookup_test.cpp)
