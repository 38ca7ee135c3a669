/*
 * Runs scripted sequences of steps against a KeypairSet and checks the whole state after each one.
 * A step's letter picks the method and its number picks the keypair, which is made on first use
 * and then reused within the case. Slots are compared as text and released indexes as a sorted
 * list, so a failure shows both states in the table's own notation.
 */
#include "wireguard/keypairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vl::wireguard {
namespace {

// Steps on a set, written "i<n>" (initiator installs keypair n), "r<n>"
// (responder), "c<n>" (data under n), "x" (clear); after each, the slots as
// "previous current next" (0 = empty) and the indexes released.
TEST(KeypairSet, RotatesLikeTheProtocol) {
  struct Step {
    std::string op;
    std::string slots;
    std::vector<uint32_t> released;
    // Only a "c" step can set this false; the other steps leave the local flag true as well.
    bool confirmed = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"initiator rekeys", {{"i1", "0 1 0", {}}, {"i2", "1 2 0", {}}, {"i3", "2 3 0", {1}}}},
      {"responder, then confirmed",
       {{"r1", "0 0 1", {}}, {"c1", "0 1 0", {}}, {"r2", "0 1 2", {}}, {"c2", "1 2 0", {}}}},
      {"a new answer replaces next and forgets previous",
       {{"i1", "0 1 0", {}}, {"i2", "1 2 0", {}}, {"r3", "0 2 3", {1}}, {"r4", "0 2 4", {3}}}},
      {"data under current or an old next changes nothing",
       {{"i1", "0 1 0", {}}, {"r2", "0 1 2", {}}, {"c1", "0 1 2", {}, false}, {"c9", "0 1 2", {}, false}}},
      {"our initiation wins over an unconfirmed answer",
       {{"i1", "0 1 0", {}}, {"i2", "1 2 0", {}}, {"r3", "0 2 3", {1}}, {"i4", "3 4 0", {2}}}},
      {"confirming keeps the old current as previous",
       {{"i1", "0 1 0", {}}, {"i2", "1 2 0", {}}, {"r3", "0 2 3", {1}}, {"c3", "2 3 0", {}}}},
      {"clear", {{"i1", "0 1 0", {}}, {"r2", "0 1 2", {}}, {"x", "0 0 0", {1, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeypairSet set;
    // Keeps one object per number, because ConfirmNext compares pointers: "c1" must pass the very
    // keypair that "r1" installed.
    std::map<uint32_t, std::shared_ptr<Keypair>> made;
    auto kp = [&](uint32_t n) {
      auto& k = made[n];
      if (!k) {
        k = std::make_shared<Keypair>();
        k->localIndex = n;
      }
      return k;
    };
    auto name = [](const std::shared_ptr<Keypair>& k) { return std::to_string(k ? k->localIndex : 0); };
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.op);
      KeypairSet::Released r{};
      // "x" carries no number, and std::stoul would throw on the empty rest.
      const uint32_t n = s.op.size() > 1 ? static_cast<uint32_t>(std::stoul(s.op.substr(1))) : 0;
      bool confirmed = true;
      switch (s.op[0]) {
        case 'i':
          r = set.InstallInitiator(kp(n));
          break;
        case 'r':
          r = set.InstallResponder(kp(n));
          break;
        case 'c':
          // "c9" passes a keypair that was never installed, so it is refused and `r` stays all
          // zeros.
          confirmed = set.ConfirmNext(kp(n), r);
          break;
        default:
          r = set.Clear();
      }
      EXPECT_EQ(confirmed, s.confirmed);
      EXPECT_EQ(name(set.Previous()) + " " + name(set.Current()) + " " + name(set.Next()), s.slots);
      std::vector<uint32_t> got;
      for (uint32_t i : r) {
        if (i != 0) got.push_back(i);
      }
      // Slot order is not part of the check; expected lists are written in ascending order,
      // without the zeros.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, s.released);
    }
  }
}

}  // namespace
}  // namespace vl::wireguard
