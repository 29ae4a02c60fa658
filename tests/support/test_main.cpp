// The main of every test program: the crash guard first, then GoogleTest.
#include <gtest/gtest.h>

#include "crashguard/crash_guard.h"

int main(int argc, char** argv) {
    test::installCrashGuard();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
