// A map from 32-byte keys (peers' public keys) to values: a trie on the
// key's 4-bit digits in which a key sits at the first level where no other
// key shares its digits.
//
// Persistent, like AllowedIPs: nodes are immutable once linked and shared
// between copies, so a copy costs one pointer, and Insert and Erase copy only
// the nodes on the key's path (about log16 of the size for keys that look
// random, at most 64), leaving every other copy as it was. A copy may be read
// from any thread while its origin is changed on another; one object is not
// thread-safe. find allocates nothing and answers like a standard map's
// (compare with end(); ->second is the value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "wireguard/crypto.h"

namespace vl::wireguard {

template <typename V>
class KeyMap {
 public:
  struct Entry {
    Key first;
    V second;
  };

  const Entry* find(const Key& key) const {
    const Node* n = root_.get();
    for (size_t depth = 0; n != nullptr; ++depth) {
      if (n->entry) return n->entry->first == key ? &*n->entry : nullptr;
      n = n->child[digit(key, depth)].get();
    }
    return nullptr;
  }
  const Entry* end() const { return nullptr; }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  size_t size() const { return size_; }

  // Maps `key` to `value`, replacing an earlier value.
  void Insert(const Key& key, V value) {
    bool added = false;
    root_ = insert(root_, key, std::move(value), 0, added);
    if (added) ++size_;
  }

  // Removes `key`; false when it was not there.
  bool Erase(const Key& key) {
    bool removed = false;
    NodePtr next = erase(root_, key, 0, removed);
    if (!removed) return false;
    root_ = std::move(next);
    --size_;
    return true;
  }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  // A leaf holds an entry and no children; a branch holds no entry.
  struct Node {
    std::optional<Entry> entry;
    std::array<NodePtr, 16> child;
  };

  static size_t digit(const Key& key, size_t depth) {
    const uint8_t b = key[depth / 2];
    return depth % 2 == 0 ? b >> 4 : b & 0x0f;
  }

  static NodePtr leaf(const Key& key, V value) {
    auto n = std::make_shared<Node>();
    n->entry = Entry{key, std::move(value)};
    return n;
  }

  static NodePtr insert(const NodePtr& slot, const Key& key, V value, size_t depth, bool& added) {
    if (!slot) {
      added = true;
      return leaf(key, std::move(value));
    }
    if (slot->entry) {
      if (slot->entry->first == key) return leaf(key, std::move(value));
      // Two keys share the digits so far: a branch takes both.
      auto branch = std::make_shared<Node>();
      branch->child[digit(slot->entry->first, depth)] = slot;
      const size_t d = digit(key, depth);
      branch->child[d] = insert(branch->child[d], key, std::move(value), depth + 1, added);
      return branch;
    }
    auto copy = std::make_shared<Node>(*slot);
    const size_t d = digit(key, depth);
    copy->child[d] = insert(slot->child[d], key, std::move(value), depth + 1, added);
    return copy;
  }

  static NodePtr erase(const NodePtr& slot, const Key& key, size_t depth, bool& removed) {
    if (!slot) return slot;
    if (slot->entry) {
      if (slot->entry->first != key) return slot;
      removed = true;
      return nullptr;
    }
    const size_t d = digit(key, depth);
    NodePtr child = erase(slot->child[d], key, depth + 1, removed);
    if (!removed) return slot;
    auto copy = std::make_shared<Node>(*slot);
    copy->child[d] = std::move(child);
    // A branch left with one leaf and nothing else gives way to the leaf.
    size_t count = 0;
    const NodePtr* only = nullptr;
    for (const NodePtr& c : copy->child) {
      if (!c) continue;
      ++count;
      only = &c;
    }
    if (count == 0) return nullptr;
    if (count == 1 && (*only)->entry) return *only;
    return copy;
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace vl::wireguard
