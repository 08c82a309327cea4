# Faults: the real host against children that crash, hang, stay silent, close their output, flood it or
# start trees of their own; the host killed at each stage and started fifty times at once; a stranger
# posting every application message; the session ending while the host starts or stops.
zevik_e2e_test(faults_test faults/faults_test.cpp LIMIT 300) # the flood of a quarter megabyte read a byte at a time takes a minute on a loaded machine
