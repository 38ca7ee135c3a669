// Longest-prefix match of IPv4 and IPv6 addresses to values (peers): a
// path-compressed binary trie per family.
//
// Persistent: nodes are immutable once linked and shared between copies, so
// a copy costs two pointers, and Insert and Remove copy only the nodes on
// the path to the prefix (at most 129 per family), leaving every other copy
// as it was. The device changes its own copy under its configuration lock
// and publishes a copy to the packet path, which may read it from any thread
// while later changes are made. One object is not thread-safe. Lookup
// allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/netaddr.h"

namespace vl::wireguard {

template <typename V>
class AllowedIPs {
 public:
  // Maps `prefix` (host bits ignored) to `value`, replacing an earlier owner.
  void Insert(const Prefix& prefix, V value) {
    if (!prefix.IsValid()) return;
    auto [key, bits] = keyOf(prefix);
    NodePtr& root = rootFor(prefix.Addr());
    root = insert(root, key, bits, std::move(value));
  }

  // Removes `prefix` when it is mapped to `value`.
  bool Remove(const Prefix& prefix, const V& value) {
    if (!prefix.IsValid()) return false;
    auto [key, bits] = keyOf(prefix);
    bool removed = false;
    NodePtr& root = rootFor(prefix.Addr());
    NodePtr next = remove(root, key, bits, value, removed);
    if (removed) root = std::move(next);
    return removed;
  }

  void RemoveByValue(const V& value) {
    root4_ = removeAll(root4_, value);
    root6_ = removeAll(root6_, value);
  }

  // The value of the longest prefix holding the address bytes (4 or 16).
  const V* Lookup(const uint8_t* addr, size_t len) const {
    const Node* n = len == 4 ? root4_.get() : len == 16 ? root6_.get() : nullptr;
    const V* found = nullptr;
    int maxBits = static_cast<int>(len * 8);
    while (n != nullptr && matches(n->key, n->bits, addr)) {
      if (n->value) found = &*n->value;
      if (n->bits == maxBits) break;
      n = n->child[bitAt(addr, n->bits)].get();
    }
    return found;
  }
  const V* Lookup(const IPAddr& ip) const { return Lookup(ip.data(), ip.size()); }

  // The value of exactly this prefix, if any.
  const V* Exact(const Prefix& prefix) const {
    if (!prefix.IsValid()) return nullptr;
    auto [key, bits] = keyOf(prefix);
    const Node* n = prefix.Addr().Is4() ? root4_.get() : root6_.get();
    while (n != nullptr && n->bits <= bits && matches(n->key, n->bits, key.data())) {
      if (n->bits == bits) return n->value ? &*n->value : nullptr;
      n = n->child[bitAt(key.data(), n->bits)].get();
    }
    return nullptr;
  }

  // Every prefix mapped to `value` (masked), IPv4 first.
  std::vector<Prefix> EntriesFor(const V& value) const {
    std::vector<Prefix> out;
    collect(root4_.get(), value, 4, out);
    collect(root6_.get(), value, 16, out);
    return out;
  }

 private:
  using KeyBytes = std::array<uint8_t, 16>;
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    KeyBytes key{};
    int bits = 0;
    std::optional<V> value;
    NodePtr child[2];
  };

  static std::pair<KeyBytes, int> keyOf(const Prefix& p) {
    KeyBytes k{};
    const IPAddr& a = p.Addr();
    std::memcpy(k.data(), a.data(), a.size());
    maskInPlace(k, p.Bits());
    return {k, p.Bits()};
  }
  NodePtr& rootFor(const IPAddr& a) { return a.Is4() ? root4_ : root6_; }

  static int bitAt(const uint8_t* a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }
  static void maskInPlace(KeyBytes& k, int bits) {
    for (int i = 0; i < 16; ++i) {
      int keep = bits - i * 8;
      if (keep >= 8) continue;
      k[i] = keep <= 0 ? 0 : static_cast<uint8_t>(k[i] & (0xff << (8 - keep)));
    }
  }
  static bool matches(const KeyBytes& key, int bits, const uint8_t* a) {
    int full = bits / 8;
    if (std::memcmp(key.data(), a, full) != 0) return false;
    int rem = bits % 8;
    if (rem == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
    return (key[full] & mask) == (a[full] & mask);
  }
  static int commonBits(const KeyBytes& a, const KeyBytes& b, int limit) {
    int n = 0;
    while (n < limit && bitAt(a.data(), n) == bitAt(b.data(), n)) ++n;
    return n;
  }

  static std::shared_ptr<Node> leaf(const KeyBytes& key, int bits, V value) {
    auto n = std::make_shared<Node>();
    n->key = key;
    n->bits = bits;
    n->value = std::move(value);
    return n;
  }

  // The trie under `slot` with the prefix mapped to `value`; `slot` itself
  // is left as it was.
  static NodePtr insert(const NodePtr& slot, const KeyBytes& key, int bits, V value) {
    if (!slot) return leaf(key, bits, std::move(value));
    const Node& n = *slot;
    int common = commonBits(n.key, key, std::min(n.bits, bits));
    if (common == n.bits && n.bits == bits) {
      auto copy = std::make_shared<Node>(n);
      copy->value = std::move(value);
      return copy;
    }
    if (common == n.bits) {
      auto copy = std::make_shared<Node>(n);
      const int side = bitAt(key.data(), n.bits);
      copy->child[side] = insert(n.child[side], key, bits, std::move(value));
      return copy;
    }
    if (common == bits) {
      auto fresh = leaf(key, bits, std::move(value));
      fresh->child[bitAt(n.key.data(), bits)] = slot;
      return fresh;
    }
    auto inner = std::make_shared<Node>();
    inner->key = key;
    maskInPlace(inner->key, common);
    inner->bits = common;
    const int side = bitAt(key.data(), common);
    inner->child[side] = leaf(key, bits, std::move(value));
    inner->child[1 - side] = slot;
    return inner;
  }

  // A node that holds no value and has at most one child gives way to it.
  static NodePtr compact(std::shared_ptr<Node> n) {
    if (n->value || (n->child[0] && n->child[1])) return n;
    return n->child[n->child[0] ? 0 : 1];
  }

  // The trie under `slot` without the prefix when it maps to `value`
  // (`removed`); otherwise `slot` unchanged.
  static NodePtr remove(const NodePtr& slot, const KeyBytes& key, int bits, const V& value, bool& removed) {
    if (!slot || slot->bits > bits || !matches(slot->key, slot->bits, key.data())) return slot;
    if (slot->bits == bits) {
      if (!slot->value || !(*slot->value == value)) return slot;
      removed = true;
      auto copy = std::make_shared<Node>(*slot);
      copy->value.reset();
      return compact(std::move(copy));
    }
    const int side = bitAt(key.data(), slot->bits);
    NodePtr child = remove(slot->child[side], key, bits, value, removed);
    if (!removed) return slot;
    auto copy = std::make_shared<Node>(*slot);
    copy->child[side] = std::move(child);
    return compact(std::move(copy));
  }

  static NodePtr removeAll(const NodePtr& slot, const V& value) {
    if (!slot) return slot;
    NodePtr c0 = removeAll(slot->child[0], value);
    NodePtr c1 = removeAll(slot->child[1], value);
    const bool hit = slot->value && *slot->value == value;
    if (!hit && c0 == slot->child[0] && c1 == slot->child[1]) return slot;
    auto copy = std::make_shared<Node>(*slot);
    copy->child[0] = std::move(c0);
    copy->child[1] = std::move(c1);
    if (hit) copy->value.reset();
    return compact(std::move(copy));
  }

  static void collect(const Node* n, const V& value, size_t len, std::vector<Prefix>& out) {
    if (n == nullptr) return;
    if (n->value && *n->value == value) {
      IPAddr a;
      if (len == 4) {
        a = IPAddr::V4({n->key[0], n->key[1], n->key[2], n->key[3]});
      } else {
        a = IPAddr::V6(n->key);
      }
      out.emplace_back(a, n->bits);
    }
    collect(n->child[0].get(), value, len, out);
    collect(n->child[1].get(), value, len, out);
  }

  NodePtr root4_;
  NodePtr root6_;
};

}  // namespace vl::wireguard
