#include "agent/statedir/statedir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vl::statedir {
namespace {

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    unsetenv("VL_STATE_ROOT");
    unsetenv("VELTRANA_STATE_DIR");
  }
};

TEST_F(StateDirTest, ResolveRoot) {
  struct Case {
    const char* shortValue;  // nullptr: unset
    const char* longValue;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/var/lib/veltrana"},
      {"/tmp/s", nullptr, "/tmp/s"},
      {nullptr, "/tmp/alias", "/tmp/alias"},
      {"/tmp/s", "/tmp/alias", "/tmp/s"},
      // Set but empty: counts as unset, and still hides its alias.
      {"", "/tmp/alias", "/var/lib/veltrana"},
  };
  for (const Case& c : cases) {
    clear();
    if (c.shortValue != nullptr) setenv("VL_STATE_ROOT", c.shortValue, 1);
    if (c.longValue != nullptr) setenv("VELTRANA_STATE_DIR", c.longValue, 1);
    EXPECT_EQ(ResolveRoot(), c.want) << (c.shortValue ? c.shortValue : "(unset)") << " / "
                                     << (c.longValue ? c.longValue : "(unset)");
  }
}

// The only test that reads Root(), which is fixed on first use.
TEST_F(StateDirTest, RootIsReadOnce) {
  setenv("VL_STATE_ROOT", "/tmp/vl-state", 1);
  EXPECT_EQ(Root(), "/tmp/vl-state");
  setenv("VL_STATE_ROOT", "/tmp/elsewhere", 1);
  EXPECT_EQ(Root(), "/tmp/vl-state");
}

}  // namespace
}  // namespace vl::statedir
