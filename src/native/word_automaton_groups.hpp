// The terms of a replacer spread over a few automata, so that adding a term
// never costs a rebuild of all the others.
//
// Linking an automaton costs time linear in its trie, so one automaton for all
// terms would make every search after an addition pay for the whole mapping.
// Instead the linked automata shrink geometrically, each holding more than
// twice the terms of the next; terms added since the last search wait in an
// unlinked one. Before a search, that one is merged with the smallest linked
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
#include <utility>
#include <vector>

#include "word_automaton.hpp"

namespace pelk {

class AutomatonGroups {
   public:
    struct Group {
        explicit Group(bool word_edges_only) : automaton(word_edges_only) {}

        // The caller's index of the term that ends at `node`, or -1.
        std::int32_t held(std::uint32_t node) const {
            const std::int32_t term = automaton.term(node);
            return term < 0 ? -1 : slots[static_cast<std::size_t>(term)];
        }

        // Puts the caller's index `slot` at `node`; returns the index it
        // displaces there, or -1.
        std::int32_t put(std::uint32_t node, std::int32_t slot) {
            const std::int32_t term = automaton.term(node);
            if (term >= 0) {
                return std::exchange(slots[static_cast<std::size_t>(term)], slot);
            }
            slots.push_back(slot);
            automaton.set_term(node, static_cast<std::int32_t>(slots.size() - 1));
            return -1;
        }

        WordAutomaton automaton;
        std::vector<std::int32_t> slots;  // the caller's index of each term of the automaton
    };

    explicit AutomatonGroups(bool word_edges_only) : word_edges_only_(word_edges_only), fresh_(word_edges_only) {}

    // The linked automata, oldest (and largest) first.
    const std::vector<Group>& linked() const { return linked_; }
    bool settled() const { return fresh_.slots.empty(); }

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
    std::uint32_t place(const std::u32string& key) { return fresh_.automaton.insert(key); }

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
        std::size_t count = fresh_.slots.size();
        std::size_t first = linked_.size();
        while (first > 0 && linked_[first - 1].slots.size() <= 2 * count) {
            count += linked_[first - 1].slots.size();
            --first;
        }
        Group merged = first == linked_.size() ? std::move(fresh_) : merge(first, prefer, dropped);
        merged.automaton.link(word, [&merged, &rank](std::int32_t term) {
            return rank(merged.slots[static_cast<std::size_t>(term)]);
        });
        linked_.erase(linked_.begin() + static_cast<std::ptrdiff_t>(first), linked_.end());
        linked_.push_back(std::move(merged));
        fresh_ = Group(word_edges_only_);
    }

   private:
    // One automaton of the terms of linked_[first...] and fresh_.
    template <typename Prefer>
    Group merge(std::size_t first, const Prefer& prefer, std::vector<std::int32_t>& dropped) const {
        Group merged(word_edges_only_);
        std::u32string key;
        const auto take = [&](const Group& group) {
            const WordAutomaton& from = group.automaton;
            for (std::uint32_t node = 0; node < from.nodes(); ++node) {
                const std::int32_t slot = group.held(node);
                if (slot < 0) {
                    continue;
                }
                from.key(node, key);
                const std::uint32_t target = merged.automaton.insert(key);
                const std::int32_t held = merged.held(target);
                if (held >= 0 && !prefer(slot, held)) {
                    dropped.push_back(slot);
                } else if (const std::int32_t displaced = merged.put(target, slot); displaced >= 0) {
                    dropped.push_back(displaced);
                }
            }
        };
        for (std::size_t i = first; i < linked_.size(); ++i) {
            take(linked_[i]);
        }
        take(fresh_);
        return merged;
    }

    bool word_edges_only_;
    std::vector<Group> linked_;
    Group fresh_;  // terms added since the last search, not linked yet
};

}  // namespace pelk
