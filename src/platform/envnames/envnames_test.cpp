/*
 * Checks the alias table's shape, the order in which names are tried, and the spelling of flag
 * variables. The lookup tests change the real process environment, so each goes through an
 * EnvGuard that puts the old values back when its scope ends. Expected results are optionals,
 * which keeps "unset" and "set to the empty text" apart.
 */
#include "platform/envnames/envnames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace vl::envnames {
namespace {

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A variable that did not exist before is removed again rather than left empty, because Lookup
  // treats those two states differently.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set of a name records the old value. A second Set, as in
    // NameOutsideTheTableReadsOnlyItself, would otherwise save the test's own value and restore
    // that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  // Value before the first Set of each name; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AliasTable, ThirtyFourUniquePairs) {
  const auto table = AliasTable();
  ASSERT_EQ(table.size(), 34u);
  std::set<std::string_view> shorts;
  for (const Alias& a : table) {
    EXPECT_TRUE(a.shortName.starts_with("VL_")) << a.shortName;
    EXPECT_TRUE(a.longName.starts_with("VELTRANA_")) << a.longName;
    shorts.insert(a.shortName);
  }
  // The set drops duplicates, so a size of 34 proves that no short name occurs twice. Lookup stops
  // at the first match and relies on that.
  EXPECT_EQ(shorts.size(), 34u);
  EXPECT_EQ(table[33].shortName, "VL_LOG_FILE_MB");
  EXPECT_EQ(table[33].longName, "VELTRANA_LOG_MAX_SIZE_MB");
}

TEST(Lookup, ShortNameWinsEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> shortValue;
    std::optional<std::string> longValue;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "40", ""},              // set to empty shadows the alias
           {std::nullopt, "40", "40"},  // unset falls through to the alias
           {"20", "40", "20"},
           {std::nullopt, "", ""},
           {std::nullopt, std::nullopt, std::nullopt},
       }) {
    // Declared inside the loop so that one case's variables are restored before the next case
    // begins.
    EnvGuard env;
    env.Set("VL_LOG_FILE_MB", c.shortValue);
    env.Set("VELTRANA_LOG_MAX_SIZE_MB", c.longValue);
    EXPECT_EQ(Lookup("VL_LOG_FILE_MB"), c.want);
    EXPECT_EQ(Get("VL_LOG_FILE_MB"), c.want.value_or(""));
  }
}

TEST(Lookup, NameOutsideTheTableReadsOnlyItself) {
  EnvGuard env;
  env.Set("VL_DISABLE_PROFILES", std::nullopt);
  env.Set("VELTRANA_DISABLE_PROFILES", "true");
  // No table row has this short name, so the VELTRANA_ value set above must not be found.
  EXPECT_EQ(Lookup("VL_DISABLE_PROFILES"), std::nullopt);
  env.Set("VL_DISABLE_PROFILES", "1");
  EXPECT_EQ(Lookup("VL_DISABLE_PROFILES"), "1");

  // A long alias is a name of its own: it never falls back to the short one.
  env.Set("VL_LOG_LAYOUT", "json");
  // The long name is unset while its short name holds "json", so a reverse fallback would show up
  // here.
  env.Set("VELTRANA_LOG_FORMAT", std::nullopt);
  EXPECT_EQ(Lookup("VELTRANA_LOG_FORMAT"), std::nullopt);
  EXPECT_EQ(Get("VL_LOG_LAYOUT"), "json");
}

TEST(FlagVar, PrefixUnderscoresAndCapitals) {
  EXPECT_EQ(FlagVar("log-file"), "VL_LOG_FILE");
  EXPECT_EQ(LegacyFlagVar("log-file"), "VELTRANA_LOG_FILE");
  EXPECT_EQ(FlagVar("disable-profiles"), "VL_DISABLE_PROFILES");
  EXPECT_EQ(FlagVar("daemon-addr"), "VL_DAEMON_ADDR");
}

TEST(LookupFlag, TriesShortThenLegacyAndSaysWhich) {
  struct Case {
    std::optional<std::string> shortValue;
    std::optional<std::string> legacyValue;
    std::optional<FlagValue> want;
  };
  for (const Case& c : std::vector<Case>{
           {"k1", "k2", FlagValue{"k1", "VL_ENROLLMENT_KEY"}},
           {std::nullopt, "k2", FlagValue{"k2", "VELTRANA_ENROLLMENT_KEY"}},
           {"", "k2", FlagValue{"", "VL_ENROLLMENT_KEY"}},
           {std::nullopt, "", FlagValue{"", "VELTRANA_ENROLLMENT_KEY"}},
           {std::nullopt, std::nullopt, std::nullopt},
       }) {
    EnvGuard env;
    env.Set("VL_ENROLLMENT_KEY", c.shortValue);
    env.Set("VELTRANA_ENROLLMENT_KEY", c.legacyValue);
    const auto got = LookupFlag("enrollment-key");
    // Stops the test on a mismatch, so that c.want can be dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, c.want->value);
      EXPECT_EQ(got->name, c.want->name);
    }
  }
}

}  // namespace
}  // namespace vl::envnames
