// Folded keys gathered for a trie that is built in one go.
//
// A trie grown one key at a time probes a table of edges at random for every
// code point, and a large one no longer fits in the caches. Keys are instead
// kept whole until the trie is needed, then sorted: the trie of sorted keys is
// laid out level by level in a single pass (word_automaton.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

// Keys stored one after another, each with the caller's index.
class KeyList {
   public:
    KeyList() : starts_{0} {}

    std::size_t size() const { return slots_.size(); }
    std::u32string_view key(std::size_t i) const {
        return std::u32string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]);
    }
    std::int32_t slot(std::size_t i) const { return slots_[i]; }
    std::int32_t& slot(std::size_t i) { return slots_[i]; }

    void push_back(std::u32string_view key, std::int32_t slot) {
        text_.append(key);
        starts_.push_back(text_.size());
        slots_.push_back(slot);
    }

    // The indices of the keys in code point order; equal keys side by side.
    std::vector<std::uint32_t> sorted() const {
        std::vector<std::uint32_t> order(size());
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        // Most-significant-first radix sort, a few code points at a time: a
        // range whose keys share those code points (and go on) is sorted on
        // the next ones. A stack, not recursion: keys may be very long.
        std::vector<Packed> packed;
        std::vector<Range> pending{{0, order.size(), 0}};
        while (!pending.empty()) {
            const Range range = pending.back();
            pending.pop_back();
            packed.clear();
            bool same = true;
            for (std::size_t i = range.first; i < range.last; ++i) {
                packed.push_back(Packed{pack(key(order[i]), range.offset), order[i]});
                same = same && packed.back().code == packed.front().code;
            }
            if (same) {
                // A shared stretch (as in "<PERSON_..."): nothing to reorder.
                if (packed.size() > 1 && (packed.front().code & kLastMask) != 0) {
                    pending.push_back(Range{range.first, range.last, range.offset + kPacked});
                }
                continue;
            }
            std::sort(packed.begin(), packed.end(),
                      [](const Packed& a, const Packed& b) { return a.code < b.code; });
            for (std::size_t i = 0; i < packed.size(); ++i) {
                order[range.first + i] = packed[i].index;
            }
            for (std::size_t i = 0; i < packed.size();) {
                std::size_t j = i + 1;
                while (j < packed.size() && packed[j].code == packed[i].code) {
                    ++j;
                }
                // A run that ends inside the packed code points holds one key, repeated.
                if (j - i > 1 && (packed[i].code & kLastMask) != 0) {
                    pending.push_back(Range{range.first + i, range.first + j, range.offset + kPacked});
                }
                i = j;
            }
        }
        return order;
    }

   private:
    struct Packed {
        std::uint64_t code;
        std::uint32_t index;
    };
    struct Range {
        std::size_t first;
        std::size_t last;
        std::size_t offset;
    };

    // Code points plus one fit in 21 bits; zero marks the end of the key.
    static constexpr std::size_t kPacked = 3;
    static constexpr unsigned kBits = 21;
    static constexpr std::uint64_t kLastMask = (std::uint64_t{1} << kBits) - 1;

    static std::uint64_t pack(std::u32string_view key, std::size_t offset) {
        std::uint64_t out = 0;
        for (std::size_t i = offset; i < offset + kPacked; ++i) {
            out = (out << kBits) | (i < key.size() ? static_cast<std::uint64_t>(key[i]) + 1 : 0);
        }
        return out;
    }

    std::u32string text_;
    std::vector<std::size_t> starts_;
    std::vector<std::int32_t> slots_;
};

// Keys added since the trie was last built, each once: a hash table over the
// key list finds the place of a key already there.
class PendingKeys {
   public:
    PendingKeys() : table_(kInitialCapacity, kEmpty) {}

    const KeyList& keys() const { return keys_; }
    // Places that hold a caller's index.
    std::size_t held_count() const { return held_; }

    // The place of `key`, made (holding no index) when missing.
    std::uint32_t place(std::u32string_view key) {
        if ((keys_.size() + 1) * 2 > table_.size()) {
            grow();
        }
        const std::uint64_t hash = hash_of(key);
        std::size_t slot = home(hash);
        for (; table_[slot] != kEmpty; slot = (slot + 1) & mask()) {
            const std::uint32_t place = table_[slot];
            if (hashes_[place] == hash && keys_.key(place) == key) {
                return place;
            }
        }
        const auto place = static_cast<std::uint32_t>(keys_.size());
        table_[slot] = place;
        hashes_.push_back(hash);
        keys_.push_back(key, -1);
        return place;
    }

    std::int32_t held(std::uint32_t place) const { return keys_.slot(place); }

    // Puts the caller's index `slot` at `place`; returns the index it displaces there, or -1.
    std::int32_t put(std::uint32_t place, std::int32_t slot) {
        const std::int32_t displaced = std::exchange(keys_.slot(place), slot);
        if (displaced < 0) {
            ++held_;
        }
        return displaced;
    }

   private:
    static constexpr std::size_t kInitialCapacity = 64;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    static std::uint64_t hash_of(std::u32string_view key) {
        std::uint64_t hash = key.size();
        for (char32_t ch : key) {
            hash = (hash ^ static_cast<std::uint64_t>(ch)) * 0x9E3779B97F4A7C15ULL;
            hash ^= hash >> 29;
        }
        return hash;
    }

    std::size_t mask() const { return table_.size() - 1; }
    std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> 17) & mask(); }

    void grow() {
        std::vector<std::uint32_t>(table_.size() * 2, kEmpty).swap(table_);
        for (std::uint32_t place = 0; place < hashes_.size(); ++place) {
            std::size_t slot = home(hashes_[place]);
            while (table_[slot] != kEmpty) {
                slot = (slot + 1) & mask();
            }
            table_[slot] = place;
        }
    }

    KeyList keys_;
    std::vector<std::uint64_t> hashes_;  // per place
    std::vector<std::uint32_t> table_;   // places, by hash
    std::size_t held_ = 0;
};

}  // namespace pelk
