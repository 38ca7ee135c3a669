/*
 * Checks two lookup tables, one matching addresses by longest prefix and one keyed by fixed-size
 * keys, against answers worked out in simpler ways. A small hand-written table pins down the basic
 * rules first. The randomized tests then apply each change to both the table and a std::map model,
 * and compare the two. They also keep copies of the table beside copies of the model, to show that
 * later changes don't reach an earlier copy. Stored values start at 1 in the prefix tests, so 0
 * can stand for no match.
 */
#include "wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "wireguard/key_map.h"

namespace vl::wireguard {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid prefixes.
Prefix P(const char* s) {
  return *Prefix::Parse(s);
}
IPAddr A(const char* s) {
  return *IPAddr::Parse(s);
}

TEST(AllowedIPsTest, LongestPrefixTable) {
  AllowedIPs<int> t;
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.1.0.0/16"), 2);
  t.Insert(P("10.1.2.3/32"), 3);
  t.Insert(P("0.0.0.0/0"), 4);
  t.Insert(P("fd00::/64"), 5);
  t.Insert(P("fd00::1/128"), 6);
  t.Insert(P("10.1.77.9/16"), 7);  // host bits ignored: replaces 2
  struct {
    const char* ip;
    int want;  // 0 = none
  } cases[] = {
      {"10.1.2.3", 3}, {"10.1.2.4", 7}, {"10.2.0.1", 1}, {"192.0.2.1", 4},
      {"fd00::1", 6},  {"fd00::2", 5},  {"fd01::1", 0},  {"::ffff:10.1.2.3", 0},
  };
  for (const auto& c : cases) {
    const int* v = t.Lookup(A(c.ip));
    EXPECT_EQ(v ? *v : 0, c.want) << c.ip;
  }
  EXPECT_EQ(t.EntriesFor(7), std::vector<Prefix>{P("10.1.0.0/16")});
  EXPECT_TRUE(t.Remove(P("10.1.2.3/32"), 3));
  EXPECT_FALSE(t.Remove(P("10.0.0.0/8"), 2));  // not this value's
  // With the /32 gone, the next longest match is the /16 holding 7, not the /8.
  EXPECT_EQ(*t.Lookup(A("10.1.2.3")), 7);
  t.RemoveByValue(4);
  EXPECT_EQ(t.Lookup(A("192.0.2.1")), nullptr);
  ASSERT_NE(t.Exact(P("10.0.0.0/8")), nullptr);
  // Exact must not fall back to the covering /8 as Lookup would.
  EXPECT_EQ(t.Exact(P("10.0.0.0/9")), nullptr);
}

// Random prefixes against a list scanned for the longest match.
TEST(AllowedIPsTest, RandomAgainstModel) {
  std::mt19937 rng(42);
  for (int family : {4, 16}) {
    AllowedIPs<int> t;
    std::map<Prefix, int> model;  // masked prefix -> value
    auto randAddr = [&] {
      std::array<uint8_t, 16> b{};
      // Few distinct leading bytes so prefixes nest and collide.
      for (int i = 0; i < family; ++i) b[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
      return family == 4 ? IPAddr::V4({b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
    };
    for (int i = 0; i < 1200; ++i) {
      // The extra 1 makes both ends possible: lengths run from 0 to 32 for IPv4 and from 0 to 128
      // for IPv6.
      Prefix p(randAddr(), static_cast<int>(rng() % (family * 8 + 1)));
      int v = static_cast<int>(rng() % 20) + 1;
      if (rng() % 4 == 0) {
        // remove
        auto it = model.find(p.Masked());
        // A removal counts only if the prefix is present and holds this very value; p itself goes
        // in unmasked.
        bool want = it != model.end() && it->second == v;
        EXPECT_EQ(t.Remove(p, v), want);
        if (want) model.erase(it);
      } else if (rng() % 50 == 0) {
        t.RemoveByValue(v);
        std::erase_if(model, [&](const auto& e) { return e.second == v; });
      } else {
        t.Insert(p, v);
        model[p.Masked()] = v;
      }
      for (int q = 0; q < 5; ++q) {
        IPAddr a = randAddr();
        // Starting at -1 lets a /0 entry win, since its 0 bits must still beat the initial value.
        int want = 0, bestBits = -1;
        for (const auto& [mp, mv] : model) {
          if (mp.Contains(a) && mp.Bits() > bestBits) {
            bestBits = mp.Bits();
            want = mv;
          }
        }
        const int* got = t.Lookup(a);
        ASSERT_EQ(got ? *got : 0, want) << a.String();
      }
    }
    for (int v = 1; v <= 20; ++v) {
      auto entries = t.EntriesFor(v);
      std::vector<Prefix> want;
      for (const auto& [mp, mv] : model)
        if (mv == v) want.push_back(mp);
      // The model yields its prefixes in sorted order, so the entries are sorted before the
      // comparison.
      std::sort(entries.begin(), entries.end());
      ASSERT_EQ(entries, want);
    }
    // The model isn't updated for the removal below, so it still describes what the copy must
    // hold.
    AllowedIPs<int> c = t;
    t.RemoveByValue(1);
    EXPECT_EQ(c.EntriesFor(1).size(),
              std::count_if(model.begin(), model.end(), [](const auto& e) { return e.second == 1; }));
  }
}

// Copies share nodes: every copy taken along a run of changes still answers
// as the table did when it was taken, for lookups and exact entries.
TEST(AllowedIPsTest, CopiesKeepTheirVersionWhileTheOriginChanges) {
  std::mt19937 rng(7);
  AllowedIPs<int> t;
  std::map<Prefix, int> model;
  std::vector<std::pair<AllowedIPs<int>, std::map<Prefix, int>>> versions;
  auto randPrefix = [&] {
    const IPAddr a = IPAddr::V4({10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), 0});
    // Lengths run from 8 to 24. Masking here lets the result serve directly as a model key.
    return Prefix(a, static_cast<int>(8 + rng() % 17)).Masked();
  };
  for (int i = 0; i < 600; ++i) {
    const Prefix p = randPrefix();
    const int v = static_cast<int>(rng() % 5) + 1;
    if (rng() % 3 == 0) {
      if (auto it = model.find(p); it != model.end() && t.Remove(p, it->second)) model.erase(it);
    } else {
      t.Insert(p, v);
      model[p] = v;
    }
    // Steps 0, 50, up to 550 give 12 versions.
    if (i % 50 == 0) versions.emplace_back(t, model);
  }
  for (size_t k = 0; k < versions.size(); ++k) {
    const auto& [copy, want] = versions[k];
    for (int q = 0; q < 200; ++q) {
      const Prefix probe = randPrefix();
      const int* exact = copy.Exact(probe);
      auto it = want.find(probe);
      ASSERT_EQ(exact ? *exact : 0, it == want.end() ? 0 : it->second) << "version " << k << " " << probe.String();
      int best = 0, bestBits = -1;
      for (const auto& [mp, mv] : want) {
        if (mp.Contains(probe.Addr()) && mp.Bits() > bestBits) {
          bestBits = mp.Bits();
          best = mv;
        }
      }
      const int* got = copy.Lookup(probe.Addr());
      ASSERT_EQ(got ? *got : 0, best) << "version " << k << " " << probe.Addr().String();
    }
  }
}

// The key map against a standard map, with keys that share leading digits
// (deep branches) and copies that must not see later changes.
TEST(KeyMapTest, AgainstModelWithSharedPrefixesAndCopies) {
  std::mt19937 rng(11);
  KeyMap<int> m;
  std::map<Key, int> model;
  std::vector<std::pair<KeyMap<int>, std::map<Key, int>>> versions;
  auto randKey = [&] {
    Key k{};
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    // Half of the keys share their first 20 digits with one another.
    if (rng() % 2 == 0) std::fill(k.begin(), k.begin() + 10, uint8_t{0x5a});
    // Byte 10 lies just past the filled range, so some keys with the shared start also agree in
    // its upper four bits.
    if (rng() % 8 == 0) k[10] = static_cast<uint8_t>(k[10] & 0x0f);
    return k;
  };
  std::vector<Key> seen;
  for (int i = 0; i < 3000; ++i) {
    // The empty check comes first because the next line takes a remainder by seen.size(). Reused
    // keys produce overwrites, real erases and erases of keys already gone.
    const bool reuse = !seen.empty() && rng() % 3 == 0;
    const Key k = reuse ? seen[rng() % seen.size()] : randKey();
    if (!reuse) seen.push_back(k);
    if (rng() % 4 == 0) {
      EXPECT_EQ(m.Erase(k), model.erase(k) == 1);
    } else {
      // The step number is a value no other insert uses, so a stale entry can't pass for a fresh
      // one.
      m.Insert(k, i);
      model[k] = i;
    }
    ASSERT_EQ(m.size(), model.size());
    if (i % 300 == 0) versions.emplace_back(m, model);
  }
  versions.emplace_back(m, model);
  for (const auto& [copy, want] : versions) {
    ASSERT_EQ(copy.size(), want.size());
    // Includes keys first drawn after a copy was taken, which that copy must report as absent.
    for (const Key& k : seen) {
      auto it = want.find(k);
      auto got = copy.find(k);
      ASSERT_EQ(got == copy.end(), it == want.end());
      if (got != copy.end()) {
        EXPECT_EQ(got->first, k);
        EXPECT_EQ(got->second, it->second);
      }
    }
  }
}

}  // namespace
}  // namespace vl::wireguard
