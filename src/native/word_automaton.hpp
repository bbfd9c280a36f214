// Trie of case-folded terms with the links of a multi-term search automaton.
//
// The trie is built at once from its terms in code point order, numbered
// level by level with the children of a node side by side and in code point
// order: building it and linking it walk memory in order, and a child is found
// among its siblings without a table of edges. `link()` derives, in time
// linear in the trie, the links that the search needs; the replacer links
// each automaton once, when it has built it (word_automaton_groups.hpp).
//
// Besides the usual failure link, every node gets a *boundary link*: the
// longest proper suffix of the node's string that is a term and that may begin
// a whole word where it stands inside that string (the character before it,
// and in word-edge mode the term's first character, decide). A shorter suffix
// has the characters in front of it inside the longer one, so the boundary
// links of a node and of its links form one path: the terms that can end at a
// text position are the deepest node there plus a path in a tree. Jump
// pointers on that tree find the deepest term no longer than a bound in
// logarithmic time, whatever the number of nested terms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

class WordAutomaton {
   public:
    static constexpr std::uint32_t kRoot = 0;

    // The trie of `terms` (folded code points, distinct, none empty, in code
    // point order); term i ends at the node of terms[i].
    WordAutomaton(bool word_edges_only, const std::vector<std::u32string_view>& terms)
        : word_edges_only_(word_edges_only) {
        // A term adds a node per code point past the prefix it shares with the
        // term before it; count them per depth to number the nodes by level.
        std::vector<std::uint32_t> shared(terms.size(), 0);
        std::vector<std::uint32_t> start{0, 1};  // first node of each depth
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const std::u32string_view term = terms[i];
            if (i > 0) {
                const std::u32string_view before = terms[i - 1];
                const std::size_t most = std::min(before.size(), term.size());
                std::size_t same = 0;
                while (same < most && before[same] == term[same]) {
                    ++same;
                }
                shared[i] = static_cast<std::uint32_t>(same);
            }
            if (start.size() < term.size() + 3) {
                start.resize(term.size() + 3, 0);
            }
            ++start[shared[i] + 2];
            --start[term.size() + 2];
        }
        // Differences of counts to counts, then counts to first nodes.
        for (std::size_t d = 3; d < start.size(); ++d) {
            start[d] += start[d - 1];
        }
        for (std::size_t d = 2; d < start.size(); ++d) {
            start[d] += start[d - 1];
        }
        const std::uint32_t count = start.back();
        parent_.assign(count, kRoot);
        label_.assign(count, U'\0');
        depth_.assign(count, 0);
        term_.assign(count, -1);
        first_child_.assign(static_cast<std::size_t>(count) + 1, 0);

        // Sorted terms meet the nodes of each level in order, so that the
        // children of a node, which follow those of the nodes before it on
        // its level, come out side by side.
        std::vector<std::uint32_t> path(start.size(), kRoot);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const std::u32string_view term = terms[i];
            for (std::size_t d = shared[i] + 1; d <= term.size(); ++d) {
                const std::uint32_t node = start[d]++;
                parent_[node] = path[d - 1];
                label_[node] = term[d - 1];
                depth_[node] = static_cast<std::uint32_t>(d);
                ++first_child_[path[d - 1] + 1];
                path[d] = node;
            }
            term_[path[term.size()]] = static_cast<std::int32_t>(i);
        }
        first_child_[0] = 1;
        for (std::uint32_t node = 0; node < count; ++node) {
            first_child_[node + 1] += first_child_[node];
        }
    }

    // The node of the folded code points [first, last), or -1 when the trie lacks it.
    template <typename It>
    std::int64_t find(It first, It last) const {
        std::uint32_t node = kRoot;
        for (; first != last; ++first) {
            node = lookup(node, *first);
            if (node == kRoot) {
                return -1;
            }
        }
        return node;
    }

    // The child of `node` under folded code point `ch`, if any.
    std::optional<std::uint32_t> child(std::uint32_t node, char32_t ch) const {
        const std::uint32_t found = lookup(node, ch);
        return found == kRoot ? std::nullopt : std::optional<std::uint32_t>(found);
    }

    // Calls `visit(key, term)` for every term, in code point order.
    template <typename Visit>
    void for_each_term(const Visit& visit) const {
        std::u32string key;
        // The children of each node on the path still to visit.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{first_child_[kRoot], first_child_[kRoot + 1]}};
        while (!pending.empty()) {
            auto& [next, last] = pending.back();
            if (next == last) {
                pending.pop_back();
                if (!key.empty()) {
                    key.pop_back();
                }
                continue;
            }
            const std::uint32_t node = next++;
            key.push_back(label_[node]);
            if (term_[node] >= 0) {
                visit(std::u32string_view(key), term_[node]);
            }
            pending.emplace_back(first_child_[node], first_child_[node + 1]);
        }
    }

    std::int32_t term(std::uint32_t node) const { return term_[node]; }
    std::uint32_t depth(std::uint32_t node) const { return depth_[node]; }
    std::uint32_t boundary_link(std::uint32_t node) const { return boundary_link_[node]; }
    // The lowest-ranked (then deepest) term node on the boundary path from term node `node`.
    std::uint32_t best_on_path(std::uint32_t node) const { return best_on_path_[slot(node)]; }

    // Next state after reading folded code point `ch` in state `node`.
    std::uint32_t step(std::uint32_t node, char32_t ch) const {
        for (;;) {
            if (const std::uint32_t child = lookup(node, ch); child != kRoot) {
                return child;
            }
            if (node == kRoot) {
                return kRoot;
            }
            node = fail_[node];
        }
    }

    // The deepest node at most `limit` deep on the boundary path from `node`
    // (node itself included); kRoot when there is none.
    std::uint32_t climb(std::uint32_t node, std::uint32_t limit) const {
        while (depth_[node] > limit) {
            const std::uint32_t jump = jump_[slot(node)];
            node = depth_[jump] > limit ? jump : boundary_link_[node];
        }
        return node;
    }

    // Derives the failure and boundary links, the jump pointers and the best
    // (lowest-ranked, then deepest) term of every boundary path; `rank` gives
    // the rank of a term index, lower is better.
    //
    // `word` tells whether a folded code point is a word character. It may say
    // "no" for a word character that folds like a non-word one (the search
    // checks each start against the text), but must never say "yes" for a
    // character that is not one: a link would then skip a start that the text
    // allows.
    template <typename Word, typename Rank>
    void link(const Word& word, const Rank& rank) {
        const std::size_t count = parent_.size();
        fail_.assign(count, kRoot);
        boundary_link_.assign(count, kRoot);
        std::vector<char32_t> before_char(count, U'\0');
        std::vector<std::uint8_t> head_word(count, 0);  // first code point is a word character
        // Jump pointers, levels and path bests exist for term nodes only, by
        // term index; the root's entry comes last.
        std::int32_t terms = 0;
        for (std::int32_t term : term_) {
            terms = std::max(terms, term + 1);
        }
        root_slot_ = static_cast<std::uint32_t>(terms);
        jump_.assign(root_slot_ + 1, kRoot);
        std::vector<std::uint32_t> level(root_slot_ + 1, 0);
        best_on_path_.assign(root_slot_ + 1, kRoot);

        // A node's links lead to shallower nodes only, and nodes are
        // numbered by depth.
        for (std::uint32_t node = 1; node < count; ++node) {
            const std::uint32_t parent = parent_[node];
            const char32_t ch = label_[node];
            head_word[node] = parent == kRoot ? word(ch) : head_word[parent];
            // fail: the longest proper suffix in the trie; before: the
            // character in front of that suffix within this node's string.
            std::uint32_t fail = kRoot;
            char32_t before = ch;
            if (parent != kRoot) {
                std::uint32_t state = fail_[parent];
                char32_t in_front = before_char[parent];
                for (;;) {
                    if (const std::uint32_t child = lookup(state, ch); child != kRoot) {
                        fail = child;
                        before = in_front;
                        break;
                    }
                    if (state == kRoot) {
                        break;
                    }
                    in_front = before_char[state];
                    state = fail_[state];
                }
            }
            fail_[node] = fail;
            before_char[node] = before;
            const bool may_start = !word(before) || (word_edges_only_ && !head_word[fail]);
            boundary_link_[node] = fail != kRoot && term_[fail] >= 0 && may_start ? fail : boundary_link_[fail];

            if (term_[node] < 0) {
                continue;
            }
            const std::uint32_t up = boundary_link_[node];
            const std::uint32_t self = slot(node);
            level[self] = level[slot(up)] + 1;
            const std::uint32_t up_jump = jump_[slot(up)];
            jump_[self] = up != kRoot && level[slot(up)] - level[slot(up_jump)] ==
                                             level[slot(up_jump)] - level[slot(jump_[slot(up_jump)])]
                              ? jump_[slot(up_jump)]
                              : up;
            const std::uint32_t best = best_on_path_[slot(up)];
            best_on_path_[self] = best != kRoot && rank(term_[best]) < rank(term_[node]) ? best : node;
        }
    }

   private:
    // The child of `node` under `ch`, or kRoot (no node's child) when there is none.
    std::uint32_t lookup(std::uint32_t node, char32_t ch) const {
        std::uint32_t first = first_child_[node];
        std::uint32_t last = first_child_[node + 1];
        // Siblings are in code point order: halve a long run, scan a short one.
        while (last - first > kScan) {
            const std::uint32_t middle = first + (last - first) / 2;
            if (label_[middle] <= ch) {
                first = middle;
            } else {
                last = middle;
            }
        }
        for (; first < last; ++first) {
            if (label_[first] == ch) {
                return first;
            }
        }
        return kRoot;
    }

    // Index of a term node (or the root) into the per-term arrays.
    std::uint32_t slot(std::uint32_t node) const {
        return node == kRoot ? root_slot_ : static_cast<std::uint32_t>(term_[node]);
    }

    static constexpr std::uint32_t kScan = 8;

    bool word_edges_only_;
    // Per node, numbered by depth, then parent, then code point.
    std::vector<std::uint32_t> parent_;
    std::vector<char32_t> label_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::int32_t> term_;
    std::vector<std::uint32_t> first_child_;  // and one past the last node: the children of n are [n]..[n + 1]
    // Per node, derived by link().
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> boundary_link_;
    // Per term index (and the root last), derived by link(): the boundary tree.
    std::uint32_t root_slot_ = 0;
    std::vector<std::uint32_t> jump_;
    std::vector<std::uint32_t> best_on_path_;
};

}  // namespace pelk
