// Open-addressing hash table of trie edges: (node, code point) -> child node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelk {

class TrieEdges {
   public:
    TrieEdges() : keys_(kInitialCapacity, kEmpty), children_(kInitialCapacity, 0) {}

    // The child of `node` under `ch`, or nullptr when there is none.
    const std::uint32_t* find(std::uint32_t node, char32_t ch) const {
        const std::uint64_t key = make_key(node, ch);
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask()) {
            if (keys_[slot] == key) {
                return &children_[slot];
            }
            if (keys_[slot] == kEmpty) {
                return nullptr;
            }
        }
    }

    // The child of `node` under `ch`, made from `next_child` when missing;
    // `created` tells which happened.
    std::uint32_t find_or_insert(std::uint32_t node, char32_t ch, std::uint32_t next_child, bool& created) {
        if ((size_ + 1) * 2 > keys_.size()) {
            grow();
        }
        const std::uint64_t key = make_key(node, ch);
        std::size_t slot = home(key);
        for (; keys_[slot] != kEmpty; slot = (slot + 1) & mask()) {
            if (keys_[slot] == key) {
                created = false;
                return children_[slot];
            }
        }
        keys_[slot] = key;
        children_[slot] = next_child;
        ++size_;
        created = true;
        return next_child;
    }

   private:
    static constexpr std::size_t kInitialCapacity = 64;
    static constexpr std::uint64_t kEmpty = 0;

    // Node numbers are offset by one so that no key equals kEmpty.
    static std::uint64_t make_key(std::uint32_t node, char32_t ch) {
        return ((static_cast<std::uint64_t>(node) + 1) << 21) | static_cast<std::uint64_t>(ch);
    }

    std::size_t mask() const { return keys_.size() - 1; }

    std::size_t home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask();
    }

    void grow() {
        std::vector<std::uint64_t> old_keys(keys_.size() * 2, kEmpty);
        std::vector<std::uint32_t> old_children(children_.size() * 2, 0);
        // Swap in the doubled, empty table; the old entries are moved back below.
        old_keys.swap(keys_);
        old_children.swap(children_);
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == kEmpty) {
                continue;
            }
            std::size_t slot = home(old_keys[i]);
            while (keys_[slot] != kEmpty) {
                slot = (slot + 1) & mask();
            }
            keys_[slot] = old_keys[i];
            children_[slot] = old_children[i];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> children_;
    std::size_t size_ = 0;
};

}  // namespace pelk
