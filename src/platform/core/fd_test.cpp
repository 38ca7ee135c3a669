/*
 * Checks in a child process that a lowered soft descriptor limit is raised back to the hard one.
 */
#include "platform/core/fd.h"

#include <sys/resource.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace vl {
namespace {

bool raisesTheSoftLimitToTheHardOne() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_max < 64) return false;
  const rlim_t hard = l.rlim_max;
  // Lowering to 64 first gives the raise something to do even where the soft limit already equals
  // the hard one.
  l.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0 || DescriptorLimit() != 64) return false;
  auto raised = RaiseDescriptorLimit();
  return raised && *raised == hard && DescriptorLimit() == hard && getrlimit(RLIMIT_NOFILE, &l) == 0 &&
         l.rlim_cur == hard;
}

// The limit is the whole process's: changed in a child only.
TEST(DescriptorLimitTest, RaiseTakesTheHardLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(raisesTheSoftLimitToTheHardOne() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vl
