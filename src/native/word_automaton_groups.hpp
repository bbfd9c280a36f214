// The terms of a replacer spread over a few automata, so that adding a term
// never costs a rebuild of all the others.
//
// Linking an automaton costs time linear in its trie, so one automaton for all
// terms would make every search after an addition pay for the whole mapping.
// Instead the linked automata shrink geometrically, each holding more than
// twice the terms of the next; terms added since the last search wait as a
// list of keys. Before a search, those are merged with the smallest linked
// automata as long as one of them holds no more than twice what is being
// merged, and the result is linked. A term in an older automaton that takes
// part in a merge sees its automaton grow by half at least, so every term is
// rebuilt O(log N) times in all, and there are O(log N) automata to search.
//
// Terms that fold alike must behave as if they shared one trie node, where
// only the preferred one stays. A new term that is preferred to the one
// already held elsewhere goes into the new automaton; the old one stays in
// its automaton until a merge drops it. Meanwhile it is harmless: it has the
// same occurrences as the new one and ranks after it, so it can never be
// chosen where the new one could not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "word_automaton.hpp"
#include "word_automaton_keys.hpp"

namespace pelk {

class AutomatonGroups {
   public:
    // A linked automaton and the caller's index of each of its terms.
    struct Group {
        // The automaton of the distinct `keys` taken in `order`, sorted, with their indices.
        Group(bool word_edges_only, const KeyList& keys, const std::vector<std::uint32_t>& order)
            : automaton(word_edges_only, views(keys, order)) {
            slots.reserve(order.size());
            for (std::uint32_t i : order) {
                slots.push_back(keys.slot(i));
            }
        }

        // The caller's index of the term that ends at `node`, or -1.
        std::int32_t held(std::uint32_t node) const {
            const std::int32_t term = automaton.term(node);
            return term < 0 ? -1 : slots[static_cast<std::size_t>(term)];
        }

        WordAutomaton automaton;
        std::vector<std::int32_t> slots;  // the caller's index of each term of the automaton

       private:
        static std::vector<std::u32string_view> views(const KeyList& keys, const std::vector<std::uint32_t>& order) {
            std::vector<std::u32string_view> out;
            out.reserve(order.size());
            for (std::uint32_t i : order) {
                out.push_back(keys.key(i));
            }
            return out;
        }
    };

    explicit AutomatonGroups(bool word_edges_only) : word_edges_only_(word_edges_only) {}

    // The linked automata, oldest (and largest) first.
    const std::vector<Group>& linked() const { return linked_; }
    bool settled() const { return fresh_.held_count() == 0; }

    // The caller's index of the preferred term that folds to [first, last)
    // among the linked automata, or -1 when there is none; `prefer(a, b)`
    // tells whether a goes before b.
    template <typename It, typename Prefer>
    std::int32_t find(It first, It last, const Prefer& prefer) const {
        std::int32_t found = -1;
        for (const Group& group : linked_) {
            const std::int64_t node = group.automaton.find(first, last);
            const std::int32_t slot = node < 0 ? -1 : group.held(static_cast<std::uint32_t>(node));
            if (slot >= 0 && (found < 0 || prefer(slot, found))) {
                found = slot;
            }
        }
        return found;
    }

    // The place of folded `key` among the terms added since the last search,
    // made when missing (an unused place is harmless: merges skip it).
    std::uint32_t place(const std::u32string& key) { return fresh_.place(key); }

    // The caller's index held at `place`, or -1. A term held there is
    // preferred to every linked one that folds alike.
    std::int32_t held(std::uint32_t place) const { return fresh_.held(place); }

    // Puts the caller's index `slot`, preferred to every term that folds
    // alike, at `place`; returns the index it displaces there, or -1.
    std::int32_t put(std::uint32_t place, std::int32_t slot) { return fresh_.put(place, slot); }

    // Links the terms added since the last search, merged as described above;
    // `rank` gives the rank of a caller's index (lower is better) and
    // `dropped` receives the indices that lost their place to a preferred one.
    template <typename Word, typename Rank, typename Prefer>
    void settle(const Word& word, const Rank& rank, const Prefer& prefer, std::vector<std::int32_t>& dropped) {
        if (settled()) {
            return;
        }
        std::size_t count = fresh_.held_count();
        std::size_t first = linked_.size();
        while (first > 0 && linked_[first - 1].slots.size() <= 2 * count) {
            count += linked_[first - 1].slots.size();
            --first;
        }
        Group merged = merge(first, prefer, dropped);
        merged.automaton.link(word, [&merged, &rank](std::int32_t term) {
            return rank(merged.slots[static_cast<std::size_t>(term)]);
        });
        linked_.erase(linked_.begin() + static_cast<std::ptrdiff_t>(first), linked_.end());
        linked_.push_back(std::move(merged));
        fresh_ = PendingKeys();
    }

   private:
    // One automaton of the terms of linked_[first...] and fresh_.
    template <typename Prefer>
    Group merge(std::size_t first, const Prefer& prefer, std::vector<std::int32_t>& dropped) const {
        const KeyList* keys = &fresh_.keys();
        KeyList gathered;
        if (first < linked_.size()) {
            for (std::size_t i = first; i < linked_.size(); ++i) {
                const Group& group = linked_[i];
                group.automaton.for_each_term([&](std::u32string_view key, std::int32_t term) {
                    gathered.push_back(key, group.slots[static_cast<std::size_t>(term)]);
                });
            }
            for (std::size_t i = 0; i < keys->size(); ++i) {
                gathered.push_back(keys->key(i), keys->slot(i));
            }
            keys = &gathered;
        }
        // Of the keys that are equal, only the preferred one keeps its place.
        std::vector<std::uint32_t> order;
        for (std::uint32_t i : keys->sorted()) {
            const std::int32_t slot = keys->slot(i);
            if (slot < 0) {
                continue;  // a place made but never used
            }
            if (!order.empty() && keys->key(order.back()) == keys->key(i)) {
                if (prefer(slot, keys->slot(order.back()))) {
                    dropped.push_back(keys->slot(order.back()));
                    order.back() = i;
                } else {
                    dropped.push_back(slot);
                }
                continue;
            }
            order.push_back(i);
        }
        return Group(word_edges_only_, *keys, order);
    }

    bool word_edges_only_;
    std::vector<Group> linked_;
    PendingKeys fresh_;  // terms added since the last search, not linked yet
};

}  // namespace pelk
