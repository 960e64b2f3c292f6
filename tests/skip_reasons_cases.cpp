// Cases that GoogleTest reports skipped, with reasons shared, on two lines
// and none: tests/skip_reasons_test.sh runs them under CTest and checks how
// scripts/skip-reasons groups them.
#include <gtest/gtest.h>

namespace {

TEST(Skipping, WithAReason) {
    GTEST_SKIP() << "the feature is missing here";
}

TEST(Skipping, WithTheSameReason) {
    GTEST_SKIP() << "the feature is missing here";
}

TEST(Skipping, OverTwoLines) {
    GTEST_SKIP() << "a reason\non two lines";
}

TEST(Skipping, WithoutAReason) {
    GTEST_SKIP();
}

TEST(Running, Passes) {
    SUCCEED();
}

class Sizes : public testing::TestWithParam<int> {};

TEST_P(Sizes, AreTooLarge) {
    GTEST_SKIP() << "too large for this machine";
}

INSTANTIATE_TEST_SUITE_P(Large, Sizes, testing::Range(0, 5));

} // namespace
