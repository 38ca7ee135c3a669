// Longest-prefix match of IPv4 and IPv6 addresses to values (peers): a
// path-compressed binary trie per family.
//
// Not thread-safe; the device publishes immutable copies (Clone) for the
// packet path and mutates a private one on configuration changes. Lookup
// allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/netaddr.h"

namespace vl::wireguard {

template <typename V>
class AllowedIPs {
 public:
  AllowedIPs() = default;
  AllowedIPs(AllowedIPs&&) noexcept = default;
  AllowedIPs& operator=(AllowedIPs&&) noexcept = default;

  AllowedIPs Clone() const {
    AllowedIPs c;
    c.root4_ = cloneNode(root4_.get());
    c.root6_ = cloneNode(root6_.get());
    return c;
  }

  // Maps `prefix` (host bits ignored) to `value`, replacing an earlier owner.
  void Insert(const Prefix& prefix, V value) {
    if (!prefix.IsValid()) return;
    auto [key, bits] = keyOf(prefix);
    insert(rootFor(prefix.Addr()), key, bits, std::move(value));
  }

  // Removes `prefix` when it is mapped to `value`.
  bool Remove(const Prefix& prefix, const V& value) {
    if (!prefix.IsValid()) return false;
    auto [key, bits] = keyOf(prefix);
    bool removed = false;
    remove(rootFor(prefix.Addr()), key, bits, value, removed);
    return removed;
  }

  void RemoveByValue(const V& value) {
    removeAll(root4_, value);
    removeAll(root6_, value);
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
  struct Node {
    KeyBytes key{};
    int bits = 0;
    std::optional<V> value;
    std::unique_ptr<Node> child[2];
  };

  static std::pair<KeyBytes, int> keyOf(const Prefix& p) {
    KeyBytes k{};
    const IPAddr& a = p.Addr();
    std::memcpy(k.data(), a.data(), a.size());
    maskInPlace(k, p.Bits());
    return {k, p.Bits()};
  }
  std::unique_ptr<Node>& rootFor(const IPAddr& a) { return a.Is4() ? root4_ : root6_; }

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

  static void insert(std::unique_ptr<Node>& slot, const KeyBytes& key, int bits, V value) {
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->key = key;
      slot->bits = bits;
      slot->value = std::move(value);
      return;
    }
    Node& n = *slot;
    int common = commonBits(n.key, key, std::min(n.bits, bits));
    if (common == n.bits && n.bits == bits) {
      n.value = std::move(value);
    } else if (common == n.bits) {
      insert(n.child[bitAt(key.data(), n.bits)], key, bits, std::move(value));
    } else if (common == bits) {
      auto fresh = std::make_unique<Node>();
      fresh->key = key;
      fresh->bits = bits;
      fresh->value = std::move(value);
      int side = bitAt(n.key.data(), bits);
      fresh->child[side] = std::move(slot);
      slot = std::move(fresh);
    } else {
      auto inner = std::make_unique<Node>();
      inner->key = key;
      maskInPlace(inner->key, common);
      inner->bits = common;
      auto leaf = std::make_unique<Node>();
      leaf->key = key;
      leaf->bits = bits;
      leaf->value = std::move(value);
      int side = bitAt(key.data(), common);
      inner->child[side] = std::move(leaf);
      inner->child[1 - side] = std::move(slot);
      slot = std::move(inner);
    }
  }

  // Drops a node that holds no value and has at most one child.
  static void compact(std::unique_ptr<Node>& slot) {
    if (!slot || slot->value) return;
    if (slot->child[0] && slot->child[1]) return;
    std::unique_ptr<Node> only = std::move(slot->child[slot->child[0] ? 0 : 1]);
    slot = std::move(only);
  }

  static void remove(std::unique_ptr<Node>& slot, const KeyBytes& key, int bits, const V& value,
                     bool& removed) {
    if (!slot || slot->bits > bits || !matches(slot->key, slot->bits, key.data())) return;
    if (slot->bits == bits) {
      if (slot->value && *slot->value == value) {
        slot->value.reset();
        removed = true;
      }
    } else {
      remove(slot->child[bitAt(key.data(), slot->bits)], key, bits, value, removed);
    }
    compact(slot);
  }

  static void removeAll(std::unique_ptr<Node>& slot, const V& value) {
    if (!slot) return;
    removeAll(slot->child[0], value);
    removeAll(slot->child[1], value);
    if (slot->value && *slot->value == value) slot->value.reset();
    compact(slot);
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

  static std::unique_ptr<Node> cloneNode(const Node* n) {
    if (n == nullptr) return nullptr;
    auto c = std::make_unique<Node>();
    c->key = n->key;
    c->bits = n->bits;
    c->value = n->value;
    c->child[0] = cloneNode(n->child[0].get());
    c->child[1] = cloneNode(n->child[1].get());
    return c;
  }

  std::unique_ptr<Node> root4_;
  std::unique_ptr<Node> root6_;
};

}  // namespace vl::wireguard
