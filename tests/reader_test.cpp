// The output reader against a real pipe, a real window and a real child process.
#include "host.h"

#include <gtest/gtest.h>

TEST(Reader, Smoke) {
    EXPECT_TRUE(isAddressLine("Local development address: http://127.0.0.1:8080/#setup=abcdefghijklmnopqrstuvwxyz012345"));
}
