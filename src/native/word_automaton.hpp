// Trie of case-folded terms with the links of a multi-term search automaton.
//
// Terms are added as sequences of folded code points; the trie only grows.
// `link()` derives, in time linear in the trie, the links that the search
// needs; the replacer links each automaton once, when it has built it
// (word_automaton_groups.hpp).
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
#include <string>
#include <vector>

#include "word_replacer_edges.hpp"

namespace pelk {

class WordAutomaton {
   public:
    static constexpr std::uint32_t kRoot = 0;

    explicit WordAutomaton(bool word_edges_only) : word_edges_only_(word_edges_only) { new_node(kRoot, U'\0', 0); }

    // The node of `key` (folded code points), created with its prefixes when missing.
    std::uint32_t insert(const std::u32string& key) {
        std::uint32_t node = kRoot;
        for (char32_t ch : key) {
            bool created = false;
            const auto next = static_cast<std::uint32_t>(parent_.size());
            const std::uint32_t child = edges_.find_or_insert(node, ch, next, created);
            if (created) {
                new_node(node, ch, depth_[node] + 1);
            }
            node = child;
        }
        return node;
    }

    // The node of the folded code points [first, last), or -1 when the trie lacks it.
    template <typename It>
    std::int64_t find(It first, It last) const {
        std::uint32_t node = kRoot;
        for (; first != last; ++first) {
            const std::uint32_t* child = edges_.find(node, *first);
            if (child == nullptr) {
                return -1;
            }
            node = *child;
        }
        return node;
    }

    // The child of `node` under folded code point `ch`, or nullptr.
    const std::uint32_t* child(std::uint32_t node, char32_t ch) const { return edges_.find(node, ch); }

    // Marks a node as the end of term `term` (an index of the caller's).
    void set_term(std::uint32_t node, std::int32_t term) { term_[node] = term; }

    std::int32_t term(std::uint32_t node) const { return term_[node]; }
    std::uint32_t nodes() const { return static_cast<std::uint32_t>(parent_.size()); }
    // The folded code points that lead from the root to `node`, into `out`.
    void key(std::uint32_t node, std::u32string& out) const {
        out.resize(depth_[node]);
        for (std::size_t i = out.size(); i-- > 0; node = parent_[node]) {
            out[i] = label_[node];
        }
    }
    std::uint32_t depth(std::uint32_t node) const { return depth_[node]; }
    std::uint32_t boundary_link(std::uint32_t node) const { return boundary_link_[node]; }
    // The lowest-ranked (then deepest) term node on the boundary path from term node `node`.
    std::uint32_t best_on_path(std::uint32_t node) const { return best_on_path_[slot(node)]; }

    // Next state after reading folded code point `ch` in state `node`.
    std::uint32_t step(std::uint32_t node, char32_t ch) const {
        for (;;) {
            if (const std::uint32_t* child = edges_.find(node, ch)) {
                return *child;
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

        // A node's links lead to shallower nodes only: handle nodes by depth.
        std::uint32_t max_depth = 0;
        for (std::uint32_t d : depth_) {
            max_depth = std::max(max_depth, d);
        }
        std::vector<std::uint32_t> start(static_cast<std::size_t>(max_depth) + 2, 0);
        for (std::uint32_t d : depth_) {
            ++start[d + 1];
        }
        for (std::size_t d = 1; d < start.size(); ++d) {
            start[d] += start[d - 1];
        }
        std::vector<std::uint32_t> order(count);
        for (std::uint32_t node = 0; node < count; ++node) {
            order[start[depth_[node]]++] = node;
        }

        for (std::uint32_t node : order) {
            if (node == kRoot) {
                continue;
            }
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
                    if (const std::uint32_t* child = edges_.find(state, ch)) {
                        fail = *child;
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
    void new_node(std::uint32_t parent, char32_t label, std::uint32_t depth) {
        parent_.push_back(parent);
        label_.push_back(label);
        depth_.push_back(depth);
        term_.push_back(-1);
    }

    // Index of a term node (or the root) into the per-term arrays.
    std::uint32_t slot(std::uint32_t node) const {
        return node == kRoot ? root_slot_ : static_cast<std::uint32_t>(term_[node]);
    }

    bool word_edges_only_;
    TrieEdges edges_;
    // Per node, kept as terms are added.
    std::vector<std::uint32_t> parent_;
    std::vector<char32_t> label_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::int32_t> term_;
    // Per node, derived by link().
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> boundary_link_;
    // Per term index (and the root last), derived by link(): the boundary tree.
    std::uint32_t root_slot_ = 0;
    std::vector<std::uint32_t> jump_;
    std::vector<std::uint32_t> best_on_path_;
};

}  // namespace pelk
