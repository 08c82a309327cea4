# Differential checks: decode against a UTF-8 decoder of our own, and the address grammar against a second
# formulation of its rules, on generated inputs with fixed seeds so that every failure can be made again.
zevik_gtest(differential_test differential_utf8.cpp differential_address.cpp)
