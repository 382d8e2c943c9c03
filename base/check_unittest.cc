#include "base/check.h"

#include "base/check_op.h"
#include "gtest/gtest.h"

namespace {

TEST(CheckTest, PassingChecksEvaluateOnceAndContinue) {
  int calls = 0;
  CHECK(++calls == 1) << "never built";
  CHECK_EQ(++calls, 2);
  CHECK_LT(calls, 3);
  EXPECT_EQ(calls, 2);
}

TEST(CheckTest, DcheckEvaluatesOnlyWhenOn) {
  int calls = 0;
  DCHECK(++calls == 1);
  EXPECT_EQ(calls, DCHECK_IS_ON() ? 1 : 0);
}

}  // namespace
