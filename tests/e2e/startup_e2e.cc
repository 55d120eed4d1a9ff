// Start-up and exit paths of the whole program.
#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

TEST(Startup, NoArgumentsStopsWithNoDestination) {
    Result r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no destination\n");
    EXPECT_EQ(r.out, "");
}

TEST(Startup, ClosedStandardStreamsStillStart) {
    Result r = run({}, closedin());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no destination\n");
}
