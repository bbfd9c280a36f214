// Context search of the lemma context enhancer.
//
// One ContextSearch is built per enhancement call from the artifacts of the
// analysed text; every result then costs a binary search for its token plus
// work proportional to the number of entries in its context window, instead of
// a scan over all tokens and a list lookup per lemma. Entries are interned by
// their text, and what an entry holds of a recognizer's terms is learnt once
// per call: many results in or next to one long token (a run of thousands of
// dates without a space) read its bytes once, not once each. Lower-casing and
// whitespace splitting are done by the caller in Python so that the
// interpreter's Unicode rules apply; this file only compares strings, as UTF-8
// bytes.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

#include "context_terms.hpp"
#include "kernels.hpp"

namespace nb = nanobind;

namespace pelk {
namespace {

// UTF-8 bytes of a str. Lone surrogates, which strict UTF-8 rejects, are kept
// with "surrogatepass": the encoding stays injective and self-synchronising,
// so byte equality and byte containment agree with str equality and `in`.
std::string utf8_of(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        throw nb::type_error("context search expects str values");
    }
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
        return {data, static_cast<std::size_t>(size)};
    }
    PyErr_Clear();
    nb::object encoded = nb::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
    if (!encoded.is_valid()) {
        throw nb::python_error();
    }
    return {PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))};
}

std::vector<std::string> utf8_list(const nb::handle& values) {
    std::vector<std::string> out;
    for (nb::handle value : nb::iter(values)) {
        out.push_back(utf8_of(value));
    }
    return out;
}

class ContextSearch {
public:
    ContextSearch(std::vector<std::int64_t> starts, const std::vector<std::int64_t>& lengths,
                  const nb::list& lowered_lemmas, const nb::iterable& keywords, std::int64_t prefix_count,
                  std::int64_t suffix_count, std::int64_t max_phrase_words, const nb::list& caller_context)
        : starts_(std::move(starts)),
          prefix_count_(prefix_count),
          suffix_count_(suffix_count),
          max_phrase_words_(max_phrase_words) {
        const std::size_t n = starts_.size();
        if (lengths.size() != n || nb::len(lowered_lemmas) != n) {
            throw nb::value_error("token offsets, token lengths and lemmas must have equal length");
        }
        ends_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            ends_[i] = starts_[i] + lengths[i];
            sorted_ends_ = sorted_ends_ && (i == 0 || ends_[i - 1] <= ends_[i]);
        }
        load_lemmas(lowered_lemmas, keywords);
        index_keyword_runs();
        caller_context_ = utf8_list(caller_context);
        // Phrases are keyed by first token and length; no phrase is longer
        // than the longer of the two windows.
        const std::int64_t longest =
            std::max({std::min(max_phrase_words_, prefix_count_ + 1), std::min(max_phrase_words_, suffix_count_ + 1),
                      std::int64_t{0}});
        phrase_stride_ = static_cast<std::uint64_t>(longest) + 1;
    }

    ContextSearch(const ContextSearch&) = delete;
    ContextSearch& operator=(const ContextSearch&) = delete;

    std::size_t add_terms(const nb::list& terms, const nb::list& term_words) {
        if (nb::len(terms) != nb::len(term_words)) {
            throw nb::value_error("every term needs its list of words");
        }
        std::vector<std::vector<std::string>> words;
        for (nb::handle split : term_words) {
            words.push_back(utf8_list(split));
        }
        matchers_.push_back(std::make_unique<TermMatcher>(utf8_list(terms), words, caller_context_));
        return matchers_.size() - 1;
    }

    // None when no token ends after `start`; otherwise (index of the
    // supportive term or -1, whether it matched exactly, number of distinct
    // context entries taken from the text).
    nb::object search(std::int64_t start, std::size_t slot) {
        if (slot >= matchers_.size()) {
            throw nb::index_error("unknown term list");
        }
        const std::optional<std::size_t> index = locate(start);
        if (!index) {
            return nb::none();
        }
        collect_entries(*index);
        const auto [term, exact] = supportive_term(*matchers_[slot]);
        return nb::make_tuple(term, exact, entries_.size());
    }

    [[nodiscard]] std::size_t bytes_searched() const {
        std::size_t total = 0;
        for (const auto& matcher : matchers_) {
            total += matcher->bytes_searched();
        }
        return total;
    }

private:
    void load_lemmas(const nb::list& lowered_lemmas, const nb::iterable& keywords) {
        std::vector<std::string> keyword_store;
        for (nb::handle keyword : keywords) {
            // Only a str can equal a lemma, so anything else never matches.
            if (PyUnicode_Check(keyword.ptr())) {
                keyword_store.push_back(utf8_of(keyword));
            }
        }
        const std::unordered_set<std::string_view> keyword_set(keyword_store.begin(), keyword_store.end());
        lemma_entry_.reserve(starts_.size());
        for (nb::handle lemma : lowered_lemmas) {
            std::string bytes = utf8_of(lemma);
            lemma_entry_.push_back(keyword_set.contains(bytes) ? intern(std::move(bytes)) : kNotKeyword);
        }
    }

    // The id of an entry text; equal texts, lemma or phrase, share one.
    std::size_t intern(std::string text) {
        if (const auto known = entry_ids_.find(text); known != entry_ids_.end()) {
            return known->second;
        }
        // A deque keeps its elements in place as it grows, so the views stay valid.
        const std::string_view stored = entry_store_.emplace_back(std::move(text));
        entry_ids_.emplace(stored, entry_text_.size());
        entry_text_.push_back(stored);
        return entry_text_.size() - 1;
    }

    std::size_t phrase_entry(std::int64_t first, std::int64_t length) {
        const std::uint64_t key = static_cast<std::uint64_t>(first) * phrase_stride_ + static_cast<std::uint64_t>(length);
        if (const auto known = phrase_ids_.find(key); known != phrase_ids_.end()) {
            return known->second;
        }
        std::string phrase;
        for (std::int64_t pos = first; pos < first + length; ++pos) {
            if (pos != first) {
                phrase += ' ';
            }
            phrase += lemma(static_cast<std::size_t>(pos));
        }
        const std::size_t id = intern(std::move(phrase));
        phrase_ids_.emplace(key, id);
        return id;
    }

    void index_keyword_runs() {
        const std::size_t n = lemma_entry_.size();
        previous_keyword_.assign(n, -1);
        next_keyword_.assign(n, static_cast<std::int64_t>(n));
        run_back_.assign(n, 0);
        run_forward_.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const bool keyword = is_keyword(i);
            const std::int64_t before = i == 0 ? -1 : previous_keyword_[i - 1];
            previous_keyword_[i] = keyword ? static_cast<std::int64_t>(i) : before;
            run_back_[i] = keyword ? (i == 0 ? 1 : run_back_[i - 1] + 1) : 0;
        }
        for (std::size_t i = n; i-- > 0;) {
            const bool keyword = is_keyword(i);
            const std::int64_t after = i + 1 == n ? static_cast<std::int64_t>(n) : next_keyword_[i + 1];
            next_keyword_[i] = keyword ? static_cast<std::int64_t>(i) : after;
            run_forward_[i] = keyword ? (i + 1 == n ? 1 : run_forward_[i + 1] + 1) : 0;
        }
    }

    [[nodiscard]] bool is_keyword(std::size_t i) const { return lemma_entry_[i] != kNotKeyword; }

    [[nodiscard]] std::string_view lemma(std::size_t i) const { return entry_text_[lemma_entry_[i]]; }

    // The first token that starts at `start` or ends after it.
    [[nodiscard]] std::optional<std::size_t> locate(std::int64_t start) const {
        const std::size_t n = starts_.size();
        if (!sorted_ends_) {
            for (std::size_t i = 0; i < n; ++i) {
                if (starts_[i] == start || start < ends_[i]) {
                    return i;
                }
            }
            return std::nullopt;
        }
        // Tokens before the first end >= start cannot start at `start`
        // either; among those ending exactly there only an empty token that
        // starts there passes, else the first token ending after `start`.
        const auto first = std::lower_bound(ends_.begin(), ends_.end(), start);
        const auto after = std::upper_bound(first, ends_.end(), start);
        for (auto it = first; it != after; ++it) {
            const auto i = static_cast<std::size_t>(it - ends_.begin());
            if (starts_[i] == start) {
                return i;
            }
        }
        if (after == ends_.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(after - ends_.begin());
    }

    // The ids of the distinct entries around the token at `index`.
    void collect_entries(std::size_t index) {
        entries_.clear();
        const auto n = static_cast<std::int64_t>(lemma_entry_.size());
        const auto at = static_cast<std::int64_t>(index);

        // Keyword lemmas, nearest first, the match token's own included.
        std::int64_t remaining = prefix_count_ + 1;
        for (std::int64_t pos = previous_keyword_[index]; pos >= 0 && remaining > 0; --remaining) {
            entries_.push_back(lemma_entry_[static_cast<std::size_t>(pos)]);
            pos = pos == 0 ? -1 : previous_keyword_[static_cast<std::size_t>(pos - 1)];
        }
        remaining = suffix_count_ + 1;
        for (std::int64_t pos = next_keyword_[index]; pos < n && remaining > 0; --remaining) {
            entries_.push_back(lemma_entry_[static_cast<std::size_t>(pos)]);
            pos = pos + 1 == n ? n : next_keyword_[static_cast<std::size_t>(pos + 1)];
        }

        // Phrases of whole keyword runs; phrases cut by the text's edges are skipped.
        const std::int64_t back_window = prefix_count_ + 1;
        const std::int64_t back_longest = std::min(max_phrase_words_, back_window);
        for (std::int64_t anchor = std::max<std::int64_t>(0, at - back_window); anchor <= at; ++anchor) {
            for (std::int64_t length = 2; length <= back_longest; ++length) {
                if (run_back_[static_cast<std::size_t>(anchor)] >= length) {
                    entries_.push_back(phrase_entry(anchor - length + 1, length));
                }
            }
        }
        const std::int64_t forward_window = suffix_count_ + 1;
        const std::int64_t forward_longest = std::min(max_phrase_words_, forward_window);
        for (std::int64_t anchor = at; anchor < std::min(n, at + forward_window); ++anchor) {
            for (std::int64_t length = 2; length <= forward_longest; ++length) {
                if (run_forward_[static_cast<std::size_t>(anchor)] >= length) {
                    entries_.push_back(phrase_entry(anchor, length));
                }
            }
        }
        std::sort(entries_.begin(), entries_.end());
        entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    }

    // An exact match of any term wins over every partial one; within a pass
    // the first term in the recognizer's order wins.
    [[nodiscard]] std::pair<std::int64_t, bool> supportive_term(TermMatcher& matcher) const {
        TermMatcher::Support found = matcher.caller();
        for (const std::size_t id : entries_) {
            found = TermMatcher::earliest(found, matcher.support(id, entry_text_[id]));
        }
        if (found.exact >= 0) {
            return {found.exact, true};
        }
        return {found.partial, false};
    }

    static constexpr std::size_t kNotKeyword = static_cast<std::size_t>(-1);

    std::vector<std::int64_t> starts_;
    std::vector<std::int64_t> ends_;
    bool sorted_ends_ = true;
    std::int64_t prefix_count_;
    std::int64_t suffix_count_;
    std::int64_t max_phrase_words_;

    // Interned entry texts: every distinct keyword lemma, and each phrase once asked for.
    std::deque<std::string> entry_store_;
    std::vector<std::string_view> entry_text_;  // by id
    std::unordered_map<std::string_view, std::size_t> entry_ids_;
    std::unordered_map<std::uint64_t, std::size_t> phrase_ids_;  // by first token * stride + length
    std::uint64_t phrase_stride_ = 1;

    std::vector<std::size_t> lemma_entry_;        // entry id of each token's lemma, or kNotKeyword
    std::vector<std::int64_t> previous_keyword_;  // nearest keyword at or before i, or -1
    std::vector<std::int64_t> next_keyword_;      // nearest keyword at or after i, or n
    std::vector<std::int64_t> run_back_;          // keywords in a row ending at i
    std::vector<std::int64_t> run_forward_;       // keywords in a row starting at i

    std::vector<std::string> caller_context_;
    std::vector<std::unique_ptr<TermMatcher>> matchers_;

    // Scratch of the current search, kept to reuse its capacity.
    std::vector<std::size_t> entries_;
};

}  // namespace

void register_context_search(nb::module_& m) {
    nb::class_<ContextSearch>(m, "ContextSearch",
                              "Per-call index of the tokens, keyword lemmas and caller context of one text.")
        .def(nb::init<std::vector<std::int64_t>, const std::vector<std::int64_t>&, const nb::list&,
                      const nb::iterable&, std::int64_t, std::int64_t, std::int64_t, const nb::list&>(),
             nb::arg("starts"), nb::arg("lengths"), nb::arg("lowered_lemmas"), nb::arg("keywords"),
             nb::arg("prefix_count"), nb::arg("suffix_count"), nb::arg("max_phrase_words"),
             nb::arg("caller_context"))
        .def("add_terms", &ContextSearch::add_terms, nb::arg("terms"), nb::arg("term_words"),
             "Register lowered context terms with their whitespace-split words; returns their slot.")
        .def("search", &ContextSearch::search, nb::arg("start"), nb::arg("slot"),
             "Supportive term of a slot for the match starting at `start`, or None when no token is there.")
        .def_prop_ro("bytes_searched", &ContextSearch::bytes_searched,
                     "Bytes of context entries searched for the terms' words so far: each entry once per slot.");
}

}  // namespace pelk
