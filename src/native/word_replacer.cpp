// One-pass whole-word replacement of many terms at once.
//
// Terms live in a trie keyed by case-folded code points; the trie only grows,
// so adding terms never forces a rebuild. A scan starts only where a word may
// start ("(?<!\w)" holds) and walks the trie from there, so every occurrence of
// every term is found in one pass over the text. Occurrences are then chosen
// in priority order without overlap, and the output is assembled once: values
// that were put in are never searched again.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "kernels.hpp"
#include "word_replacer_edges.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelk {
namespace {

constexpr std::uint64_t kLowestPriority = std::numeric_limits<std::uint64_t>::max();

// Same test as `\w` on str: ch.isalnum() or ch == "_".
bool is_word(Py_UCS4 ch) { return Py_UNICODE_ISALNUM(ch) || ch == U'_'; }

std::u32string to_code_points(const nb::str& text) {
    PyObject* obj = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
    const int kind = PyUnicode_KIND(obj);
    const void* data = PyUnicode_DATA(obj);
    std::u32string out(static_cast<std::size_t>(length), U'\0');
    for (Py_ssize_t i = 0; i < length; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char32_t>(PyUnicode_READ(kind, data, i));
    }
    return out;
}

nb::str from_code_points(const std::u32string& text) {
    PyObject* obj = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                              static_cast<Py_ssize_t>(text.size()));
    if (obj == nullptr) {
        throw nb::python_error();
    }
    return nb::steal<nb::str>(obj);
}

class WordReplacer {
   public:
    // `case_classes` maps a simple lower-case code point to the canonical member
    // of its equivalence class under re.IGNORECASE (only entries that differ).
    // `word_edges_only` tests the word boundary at an edge of an occurrence only
    // where the occurrence's own character there is a word character: a term
    // still never starts or ends inside a word, but "<" and ">" of a placeholder
    // may touch letters ("NIK<ID_KTP_1>").
    WordReplacer(bool longest_first, const nb::dict& case_classes, bool word_edges_only)
        : longest_first_(longest_first), word_edges_only_(word_edges_only) {
        for (auto [key, value] : case_classes) {
            canonical_.emplace(static_cast<char32_t>(nb::cast<std::uint32_t>(key)),
                               static_cast<char32_t>(nb::cast<std::uint32_t>(value)));
        }
        node_term_.push_back(-1);
    }

    void add(const nb::str& term, const nb::str& value, std::uint64_t priority) {
        std::u32string key = to_code_points(term);
        if (key.empty()) {
            throw nb::value_error("an empty term cannot be searched for");
        }
        std::uint32_t node = 0;
        for (char32_t ch : key) {
            bool created = false;
            node = edges_.find_or_insert(node, fold(ch), static_cast<std::uint32_t>(node_term_.size()), created);
            if (created) {
                node_term_.push_back(-1);
            }
        }
        // Terms that fold alike compete for one node: the best priority keeps it.
        std::int32_t& slot = node_term_[node];
        if (slot >= 0) {
            if (terms_[static_cast<std::size_t>(slot)].priority <= priority) {
                return;
            }
            terms_[static_cast<std::size_t>(slot)] = Term{to_code_points(value), priority};
            return;
        }
        slot = static_cast<std::int32_t>(terms_.size());
        terms_.push_back(Term{to_code_points(value), priority});
    }

    void extend(const std::vector<std::tuple<nb::str, nb::str, std::uint64_t>>& entries) {
        for (const auto& [term, value, priority] : entries) {
            add(term, value, priority);
        }
    }

    std::size_t size() const { return terms_.size(); }

    nb::str replace(const nb::str& text_obj,
                    const std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>& forced) const {
        const std::u32string text = to_code_points(text_obj);
        const std::size_t n = text.size();
        std::vector<char32_t> folded(n);
        std::vector<std::uint8_t> word(n);
        for (std::size_t i = 0; i < n; ++i) {
            folded[i] = fold(text[i]);
            word[i] = is_word(text[i]) ? 1 : 0;
        }

        // start_ok[i] / end_ok[i]: an occurrence may start / end at position i.
        std::vector<std::uint8_t> start_ok(n + 1), end_ok(n + 1);
        for (std::size_t i = 0; i <= n; ++i) {
            const bool before = i > 0 && word[i - 1];
            const bool after = i < n && word[i];
            start_ok[i] = !before || (word_edges_only_ && !after);
            end_ok[i] = !after || (word_edges_only_ && !before);
        }

        std::vector<Candidate> candidates;
        std::vector<std::u32string> fallbacks;
        for (std::size_t start = 0; start < n; ++start) {
            if (!start_ok[start]) {
                continue;
            }
            std::uint32_t node = 0;
            for (std::size_t i = start; i < n; ++i) {
                const std::uint32_t* child = edges_.find(node, folded[i]);
                if (child == nullptr) {
                    break;
                }
                node = *child;
                const std::int32_t term = node_term_[node];
                if (term >= 0 && end_ok[i + 1]) {
                    candidates.push_back(make_candidate(start, i + 1, term, false));
                }
            }
        }

        // Spans that must be replaced whatever touches them; a span may only be
        // covered whole by a chosen occurrence, never cut by one.
        std::vector<std::int32_t> inside(n + 1, 0);
        for (const auto& [start_raw, end_raw, fallback] : forced) {
            if (start_raw < 0 || end_raw < start_raw || static_cast<std::uint64_t>(end_raw) > n) {
                throw nb::value_error("forced span out of range");
            }
            const auto start = static_cast<std::size_t>(start_raw);
            const auto end = static_cast<std::size_t>(end_raw);
            if (start == end) {
                continue;
            }
            for (std::size_t i = start + 1; i < end; ++i) {
                ++inside[i];
            }
            const std::int32_t term = exact_term(folded, start, end);
            if (term >= 0) {
                candidates.push_back(make_candidate(start, end, term, true));
            } else {
                Candidate candidate{start, end, kLowestPriority, -1 - static_cast<std::int32_t>(fallbacks.size()),
                                    true};
                fallbacks.push_back(to_code_points(fallback));
                candidates.push_back(candidate);
            }
        }

        std::sort(candidates.begin(), candidates.end(), [this](const Candidate& a, const Candidate& b) {
            if (longest_first_ && a.end - a.start != b.end - b.start) {
                return a.end - a.start > b.end - b.start;
            }
            if (a.priority != b.priority) {
                return a.priority < b.priority;
            }
            if (a.start != b.start) {
                return a.start < b.start;
            }
            return a.forced && !b.forced;
        });

        std::vector<std::uint8_t> taken(n, 0);
        std::vector<const Candidate*> chosen;
        for (const Candidate& candidate : candidates) {
            if (!candidate.forced && (inside[candidate.start] != 0 || inside[candidate.end] != 0)) {
                continue;
            }
            if (std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(candidate.start),
                            taken.begin() + static_cast<std::ptrdiff_t>(candidate.end),
                            [](std::uint8_t t) { return t != 0; })) {
                continue;
            }
            std::fill(taken.begin() + static_cast<std::ptrdiff_t>(candidate.start),
                      taken.begin() + static_cast<std::ptrdiff_t>(candidate.end), 1);
            chosen.push_back(&candidate);
        }
        if (chosen.empty()) {
            return text_obj;
        }
        std::sort(chosen.begin(), chosen.end(),
                  [](const Candidate* a, const Candidate* b) { return a->start < b->start; });

        std::u32string out;
        out.reserve(n);
        std::size_t cursor = 0;
        for (const Candidate* candidate : chosen) {
            out.append(text, cursor, candidate->start - cursor);
            if (candidate->term >= 0) {
                out += terms_[static_cast<std::size_t>(candidate->term)].value;
            } else {
                out += fallbacks[static_cast<std::size_t>(-1 - candidate->term)];
            }
            cursor = candidate->end;
        }
        out.append(text, cursor, n - cursor);
        return from_code_points(out);
    }

   private:
    struct Term {
        std::u32string value;
        std::uint64_t priority;
    };

    struct Candidate {
        std::size_t start;
        std::size_t end;
        std::uint64_t priority;
        std::int32_t term;  // index into terms_, or -1 - index into the call's fallbacks
        bool forced;
    };

    Candidate make_candidate(std::size_t start, std::size_t end, std::int32_t term, bool forced) const {
        return Candidate{start, end, terms_[static_cast<std::size_t>(term)].priority, term, forced};
    }

    std::int32_t exact_term(const std::vector<char32_t>& folded, std::size_t start, std::size_t end) const {
        std::uint32_t node = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint32_t* child = edges_.find(node, folded[i]);
            if (child == nullptr) {
                return -1;
            }
            node = *child;
        }
        return node_term_[node];
    }

    // Code points that re.IGNORECASE treats as equal fold to one code point:
    // uncased characters stay themselves, cased ones go to their simple
    // lower-case mapping and then to the canonical member of its class.
    char32_t fold(char32_t ch) const {
        const auto code = static_cast<Py_UCS4>(ch);
        const auto lower = static_cast<char32_t>(Py_UNICODE_TOLOWER(code));
        if (lower == ch && static_cast<char32_t>(Py_UNICODE_TOUPPER(code)) == ch) {
            return ch;
        }
        auto it = canonical_.find(lower);
        return it == canonical_.end() ? lower : it->second;
    }

    bool longest_first_;
    bool word_edges_only_;
    std::unordered_map<char32_t, char32_t> canonical_;
    std::vector<std::int32_t> node_term_;
    TrieEdges edges_;
    std::vector<Term> terms_;
};

}  // namespace

void register_word_replacer(nb::module_& m) {
    nb::class_<WordReplacer>(m, "WordReplacer",
                             "Replaces whole-word, case-insensitive occurrences of many terms in one pass.")
        .def(nb::init<bool, const nb::dict&, bool>(), "longest_first"_a, "case_classes"_a, nb::kw_only(),
             "word_edges_only"_a = false)
        .def("add", &WordReplacer::add, "term"_a, "value"_a, "priority"_a,
             "Add a term with its replacement value; lower priority values win.")
        .def("extend", &WordReplacer::extend, "entries"_a, "Add (term, value, priority) entries.")
        .def("replace", &WordReplacer::replace, "text"_a, "forced"_a = std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>{},
             "Return the text with the chosen occurrences replaced.")
        .def("__len__", &WordReplacer::size);
}

}  // namespace pelk
