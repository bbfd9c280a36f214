// What the context entries of one text hold of one recognizer's terms.
//
// The context search asks, for every result, which of the recognizer's terms
// the entries around the match support. An entry (a keyword lemma or a phrase
// of them) recurs in the windows of many results, so its answer is learnt on
// the first ask and kept for the rest of the call: a long entry is read once
// per recognizer, however many results stand next to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelk {

class TermMatcher {
public:
    // Index of a term, or -1 when no term qualifies.
    struct Support {
        std::int64_t exact = -1;    // first term equal to the entry
        std::int64_t partial = -1;  // first term whose words all lie inside the entry
    };

    // `term_words[t]` holds the whitespace-split words of `terms[t]`; the
    // caller's context words count as entries of every result.
    TermMatcher(std::vector<std::string> terms, const std::vector<std::vector<std::string>>& term_words,
                const std::vector<std::string>& caller_context)
        : terms_(std::move(terms)) {
        std::unordered_map<std::string, std::size_t> word_index;
        needs_.reserve(term_words.size());
        for (const std::vector<std::string>& words : term_words) {
            std::vector<std::size_t>& needs = needs_.emplace_back();
            for (const std::string& word : words) {
                const auto [it, added] = word_index.try_emplace(word, words_.size());
                if (added) {
                    words_.push_back(word);
                }
                needs.push_back(it->second);
            }
        }
        // Views into terms_, which is never changed again; emplace keeps the
        // first of equal terms, the one the recognizer's order returns.
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            first_term_.emplace(terms_[t], static_cast<std::int64_t>(t));
        }
        for (const std::string& entry : caller_context) {
            caller_ = earliest(caller_, compute(entry));
        }
    }

    TermMatcher(const TermMatcher&) = delete;
    TermMatcher& operator=(const TermMatcher&) = delete;

    // Support of the caller's context words together.
    [[nodiscard]] const Support& caller() const { return caller_; }

    // Support of the entry `id`, whose text is `text`: read on the first ask only.
    [[nodiscard]] Support support(std::size_t id, std::string_view text) {
        const auto known = known_.find(id);
        if (known != known_.end()) {
            return known->second;
        }
        const Support found = compute(text);
        known_.emplace(id, found);
        return found;
    }

    // Bytes of entry text searched for the terms' words so far.
    [[nodiscard]] std::size_t bytes_searched() const { return bytes_searched_; }

    // Per field, the earlier of two terms.
    [[nodiscard]] static Support earliest(Support a, Support b) {
        return {earlier(a.exact, b.exact), earlier(a.partial, b.partial)};
    }

private:
    [[nodiscard]] static std::int64_t earlier(std::int64_t a, std::int64_t b) {
        if (a < 0) {
            return b;
        }
        return b < 0 ? a : std::min(a, b);
    }

    [[nodiscard]] Support compute(std::string_view text) {
        bytes_searched_ += text.size();
        Support found;
        if (const auto term = first_term_.find(text); term != first_term_.end()) {
            found.exact = term->second;
        }
        contained_.resize(words_.size());
        for (std::size_t w = 0; w < words_.size(); ++w) {
            contained_[w] = text.find(words_[w]) != std::string_view::npos;
        }
        // A term without words (empty or blank) lies inside every entry.
        for (std::size_t t = 0; t < needs_.size(); ++t) {
            if (std::all_of(needs_[t].begin(), needs_[t].end(), [this](std::size_t w) { return contained_[w] != 0; })) {
                found.partial = static_cast<std::int64_t>(t);
                break;
            }
        }
        return found;
    }

    std::vector<std::string> terms_;
    std::vector<std::string> words_;               // distinct words of all terms
    std::vector<std::vector<std::size_t>> needs_;  // per term: its words, as indexes into words_
    std::unordered_map<std::string_view, std::int64_t> first_term_;
    std::unordered_map<std::size_t, Support> known_;  // by entry id
    Support caller_;
    std::size_t bytes_searched_ = 0;
    std::vector<char> contained_;  // scratch of compute, kept for its capacity
};

}  // namespace pelk
