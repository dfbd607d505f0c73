// Test driver: starts an embedded R once, for the tests that need R's evaluator, errors or
// warnings, then runs every test.
#include <gtest/gtest.h>

#include <Rembedded.h>

#include "r_session.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char name[] = "R", vanilla[] = "--vanilla", silent[] = "--silent", no_echo[] = "--no-echo";
    char* r_argv[] = {name, vanilla, silent, no_echo};
    Rf_initEmbeddedR(4, r_argv);
    // The tests raise errors on purpose and read them back; R need not print them.
    quor_test::run_r("options(show.error.messages = FALSE)");
    const int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return status;
}
