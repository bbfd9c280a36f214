// Context search of the lemma context enhancer.
//
// One ContextSearch is built per enhancement call from the artifacts of the
// analysed text; every result then costs a binary search for its token plus
// work proportional to its context window, instead of a scan over all tokens
// and a list lookup per lemma. Lower-casing and whitespace splitting are done
// by the caller in Python so that the interpreter's Unicode rules apply; this
// file only compares strings, as UTF-8 bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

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

struct TermList {
    std::vector<std::string> terms;
    std::vector<std::vector<std::string>> words;  // whitespace-split terms
};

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
        for (nb::handle word : caller_context) {
            caller_context_.push_back(utf8_of(word));
        }
    }

    std::size_t add_terms(const nb::list& terms, const nb::list& term_words) {
        if (nb::len(terms) != nb::len(term_words)) {
            throw nb::value_error("every term needs its list of words");
        }
        TermList list;
        for (nb::handle term : terms) {
            list.terms.push_back(utf8_of(term));
        }
        for (nb::handle words : term_words) {
            std::vector<std::string>& split = list.words.emplace_back();
            for (nb::handle word : nb::iter(words)) {
                split.push_back(utf8_of(word));
            }
        }
        term_lists_.push_back(std::move(list));
        return term_lists_.size() - 1;
    }

    // None when no token ends after `start`; otherwise (index of the
    // supportive term or -1, whether it matched exactly, number of distinct
    // context entries taken from the text).
    nb::object search(std::int64_t start, std::size_t slot) {
        if (slot >= term_lists_.size()) {
            throw nb::index_error("unknown term list");
        }
        const std::optional<std::size_t> index = locate(start);
        if (!index) {
            return nb::none();
        }
        collect_entries(*index);
        const auto [term, exact] = supportive_term(term_lists_[slot]);
        return nb::make_tuple(term, exact, entries_.size());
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
        lemma_spans_.reserve(starts_.size());
        for (nb::handle lemma : lowered_lemmas) {
            const std::string bytes = utf8_of(lemma);
            if (keyword_set.contains(bytes)) {
                lemma_spans_.emplace_back(lemma_pool_.size(), bytes.size());
                lemma_pool_ += bytes;
            } else {
                lemma_spans_.emplace_back(kNotKeyword, 0);
            }
        }
    }

    void index_keyword_runs() {
        const std::size_t n = lemma_spans_.size();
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

    [[nodiscard]] bool is_keyword(std::size_t i) const { return lemma_spans_[i].first != kNotKeyword; }

    [[nodiscard]] std::string_view lemma(std::size_t i) const {
        return std::string_view(lemma_pool_).substr(lemma_spans_[i].first, lemma_spans_[i].second);
    }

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

    void collect_entries(std::size_t index) {
        entries_.clear();
        phrase_arena_.clear();
        phrase_spans_.clear();
        const auto n = static_cast<std::int64_t>(lemma_spans_.size());
        const auto at = static_cast<std::int64_t>(index);

        // Keyword lemmas, nearest first, the match token's own included.
        std::int64_t remaining = prefix_count_ + 1;
        for (std::int64_t pos = previous_keyword_[index]; pos >= 0 && remaining > 0; --remaining) {
            entries_.push_back(lemma(static_cast<std::size_t>(pos)));
            pos = pos == 0 ? -1 : previous_keyword_[static_cast<std::size_t>(pos - 1)];
        }
        remaining = suffix_count_ + 1;
        for (std::int64_t pos = next_keyword_[index]; pos < n && remaining > 0; --remaining) {
            entries_.push_back(lemma(static_cast<std::size_t>(pos)));
            pos = pos + 1 == n ? n : next_keyword_[static_cast<std::size_t>(pos + 1)];
        }

        // Phrases of whole keyword runs; phrases cut by the text's edges are skipped.
        const std::int64_t back_window = prefix_count_ + 1;
        const std::int64_t back_longest = std::min(max_phrase_words_, back_window);
        for (std::int64_t anchor = std::max<std::int64_t>(0, at - back_window); anchor <= at; ++anchor) {
            for (std::int64_t length = 2; length <= back_longest; ++length) {
                if (run_back_[static_cast<std::size_t>(anchor)] >= length) {
                    add_phrase(anchor - length + 1, length);
                }
            }
        }
        const std::int64_t forward_window = suffix_count_ + 1;
        const std::int64_t forward_longest = std::min(max_phrase_words_, forward_window);
        for (std::int64_t anchor = at; anchor < std::min(n, at + forward_window); ++anchor) {
            for (std::int64_t length = 2; length <= forward_longest; ++length) {
                if (run_forward_[static_cast<std::size_t>(anchor)] >= length) {
                    add_phrase(anchor, length);
                }
            }
        }
        // Views into the arena are taken only now: appending may have moved it.
        const std::string_view arena(phrase_arena_);
        for (const auto& [offset, size] : phrase_spans_) {
            entries_.push_back(arena.substr(offset, size));
        }
        std::sort(entries_.begin(), entries_.end());
        entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    }

    void add_phrase(std::int64_t first, std::int64_t length) {
        const std::size_t offset = phrase_arena_.size();
        for (std::int64_t pos = first; pos < first + length; ++pos) {
            if (pos != first) {
                phrase_arena_ += ' ';
            }
            phrase_arena_ += lemma(static_cast<std::size_t>(pos));
        }
        phrase_spans_.emplace_back(offset, phrase_arena_.size() - offset);
    }

    [[nodiscard]] bool is_entry(std::string_view term) const {
        return std::binary_search(entries_.begin(), entries_.end(), term) ||
               std::find(caller_context_.begin(), caller_context_.end(), term) != caller_context_.end();
    }

    // An exact match of any term wins over every partial one; within a pass
    // the first term in the recognizer's order wins.
    [[nodiscard]] std::pair<std::int64_t, bool> supportive_term(const TermList& list) const {
        for (std::size_t t = 0; t < list.terms.size(); ++t) {
            if (is_entry(list.terms[t])) {
                return {static_cast<std::int64_t>(t), true};
            }
        }
        const auto contains_all = [](std::string_view entry, const std::vector<std::string>& words) {
            return std::all_of(words.begin(), words.end(),
                               [entry](const std::string& word) { return entry.find(word) != std::string_view::npos; });
        };
        for (std::size_t t = 0; t < list.terms.size(); ++t) {
            const std::vector<std::string>& words = list.words[t];
            const bool found =
                std::any_of(entries_.begin(), entries_.end(),
                            [&](std::string_view entry) { return contains_all(entry, words); }) ||
                std::any_of(caller_context_.begin(), caller_context_.end(),
                            [&](const std::string& entry) { return contains_all(entry, words); });
            if (found) {
                return {static_cast<std::int64_t>(t), false};
            }
        }
        return {-1, false};
    }

    static constexpr std::size_t kNotKeyword = static_cast<std::size_t>(-1);

    std::vector<std::int64_t> starts_;
    std::vector<std::int64_t> ends_;
    bool sorted_ends_ = true;
    std::int64_t prefix_count_;
    std::int64_t suffix_count_;
    std::int64_t max_phrase_words_;

    std::string lemma_pool_;  // bytes of the keyword lemmas only
    std::vector<std::pair<std::size_t, std::size_t>> lemma_spans_;
    std::vector<std::int64_t> previous_keyword_;  // nearest keyword at or before i, or -1
    std::vector<std::int64_t> next_keyword_;      // nearest keyword at or after i, or n
    std::vector<std::int64_t> run_back_;          // keywords in a row ending at i
    std::vector<std::int64_t> run_forward_;       // keywords in a row starting at i

    std::vector<std::string> caller_context_;
    std::vector<TermList> term_lists_;

    // Scratch of the current search, kept to reuse its capacity.
    std::vector<std::string_view> entries_;
    std::string phrase_arena_;
    std::vector<std::pair<std::size_t, std::size_t>> phrase_spans_;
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
             "Supportive term of a slot for the match starting at `start`, or None when no token is there.");
}

}  // namespace pelk
