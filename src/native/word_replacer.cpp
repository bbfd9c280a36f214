// One-pass whole-word replacement of many terms at once.
//
// Terms live in tries keyed by case-folded code points (word_automaton.hpp),
// a few automata of shrinking sizes so that additions stay cheap
// (word_automaton_groups.hpp); one left-to-right pass of each tells, for
// every position, the terms that end there. Occurrences are then chosen in
// priority order without overlap, and the output is assembled once: values
// that were put in are never searched again. The cost stays linear in the text
// length whatever the terms: no occurrence list is built, only the best
// occurrence per end position.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "kernels.hpp"
#include "word_automaton.hpp"
#include "word_automaton_groups.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pelk {
namespace {

constexpr std::uint64_t kLowestPriority = std::numeric_limits<std::uint64_t>::max();
// No character: the edge of the text.
constexpr std::int64_t kEdge = -1;
// No value there.
constexpr std::int64_t kNone = -2;

// Same test as `\w` on str: ch.isalnum() or ch == "_".
bool is_word(char32_t ch) { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(ch)) || ch == U'_'; }

// What may stand beside a term: a whole word touches no word character; a
// bracketed term may touch one where its own edge is none; a term of non-word
// characters alone stands apart from everything that could continue it.
enum Kind : std::uint8_t { kWhole = 0, kBracketed = 1, kSymbols = 2 };

// Characters that end or open a phrase without continuing a run of symbols:
// white space, brackets, quotes and sentence punctuation.
bool separates(char32_t ch) {
    if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(ch))) {
        return true;
    }
    constexpr std::u32string_view kSeparators = U",.;:!?'\"()[]{}\u00ab\u00bb\u2018\u2019\u201c\u201d";
    return kSeparators.find(ch) != std::u32string_view::npos;
}

// What a term of non-word characters alone may stand beside: a separator, or
// a mark that joins parts of a field ("NIK/****", "****-*******", "a | ***").
bool sets_apart(char32_t ch) {
    constexpr std::u32string_view kJoiners = U"/|-";
    return separates(ch) || kJoiners.find(ch) != std::u32string_view::npos;
}

// Where a term may start or end: not at all, or freely, or only inside a pair of
// angle brackets ("<****>"), which an arrow ("->", "<-") is not.
enum Edge : std::uint8_t { kClosed = 0, kOpen = 1, kEnclosed = 2 };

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
    // `glue_bracketed` lets a bracketed term (both edges non-word characters,
    // a word character between them, as in "<ID_KTP_1>" or "[NAMA]") touch
    // words at its edges ("NIK<ID_KTP_1>"), and keeps a term made only of
    // non-word characters ("***", "-") to where it stands apart: beside white
    // space, a bracket, a quote, sentence punctuation other than its own edge
    // character, or a placeholder's outer edge ("****", "->" and "a -- b"
    // hold none; "***<X_1>" does). Every other term
    // stays a whole word, and an edge of it that is a non-word character
    // other than a separator does not continue a run of that character
    // ("*****_2" holds no "***_2"; "B.." holds "B."). `output_edges` judges the edges of an occurrence
    // beside a replaced one on the value put there, not on the text replaced.
    WordReplacer(bool longest_first, const nb::dict& case_classes, bool glue_bracketed, bool output_edges)
        : longest_first_(longest_first),
          glue_bracketed_(glue_bracketed),
          output_edges_(output_edges),
          strict_(false),
          glued_(true),
          symbols_(false) {
        for (auto [key, value] : case_classes) {
            canonical_.emplace(static_cast<char32_t>(nb::cast<std::uint32_t>(key)),
                               static_cast<char32_t>(nb::cast<std::uint32_t>(value)));
        }
        for (char32_t ch = 0; ch < ascii_folds_.size(); ++ch) {
            ascii_folds_[ch] = fold(ch);
        }
    }

    void add(const nb::str& term, const nb::str& value, std::uint64_t priority) {
        std::u32string key = to_code_points(term);
        if (key.empty()) {
            throw nb::value_error("an empty term cannot be searched for");
        }
        for (char32_t& ch : key) {
            // Most terms are mostly ASCII: spare those the lookups of fold().
            ch = ch < ascii_folds_.size() ? ascii_folds_[ch] : fold(ch);
        }
        // Terms that fold alike compete for one place: the best priority keeps it.
        AutomatonGroups& groups = groups_for(key.begin(), key.end());
        const std::uint32_t place = groups.place(key);
        std::int32_t held = groups.held(place);
        if (held < 0) {
            held = groups.find(key.begin(), key.end(), Prefers{this});
        }
        if (held >= 0 && terms_[static_cast<std::size_t>(held)].priority <= priority) {
            return;
        }
        if (terms_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw nb::value_error("too many terms");
        }
        const auto slot = static_cast<std::int32_t>(terms_.size());
        terms_.push_back(Term{to_code_points(value), priority, added_++});
        try {
            release(groups.put(place, slot));
        } catch (...) {
            terms_.pop_back();
            throw;
        }
        if (held < 0) {
            ++distinct_;
        }
    }

    void extend(const std::vector<std::tuple<nb::str, nb::str, std::uint64_t>>& entries) {
        for (const auto& [term, value, priority] : entries) {
            add(term, value, priority);
        }
    }

    std::size_t size() const { return distinct_; }

    nb::str replace(const nb::str& text_obj,
                    const std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>& forced) const {
        const std::u32string text = to_code_points(text_obj);
        if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw nb::value_error("text too long");
        }
        settle();
        Search search(*this, text, forced);
        const std::vector<Candidate> chosen = search.select();
        if (chosen.empty()) {
            return text_obj;
        }
        std::u32string out;
        out.reserve(text.size());
        std::size_t cursor = 0;
        for (const Candidate& candidate : chosen) {
            out.append(text, cursor, candidate.start - cursor);
            out += search.value_of(candidate);
            cursor = candidate.end;
        }
        out.append(text, cursor, text.size() - cursor);
        return from_code_points(out);
    }

    // The priorities of the terms that stand somewhere in the text as `replace`
    // may take them, each once, whatever stands over them; an occurrence that
    // is exactly one of the `skipped` spans (start, end) does not count.
    std::vector<std::uint64_t> present(const nb::str& text_obj,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& skipped) const {
        const std::u32string text = to_code_points(text_obj);
        if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw nb::value_error("text too long");
        }
        settle();
        const Search search(*this, text, {});
        std::vector<std::pair<std::int64_t, std::int64_t>> spans(skipped);
        std::sort(spans.begin(), spans.end());
        std::vector<std::uint64_t> out;
        for (std::int32_t slot : search.present(spans)) {
            out.push_back(terms_[static_cast<std::size_t>(slot)].priority);
        }
        return out;
    }

    // The occurrences that `replace` replaces, by start: (start, end, value, forced).
    std::vector<std::tuple<std::int64_t, std::int64_t, nb::str, bool>> chosen(
        const nb::str& text_obj, const std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>& forced) const {
        const std::u32string text = to_code_points(text_obj);
        if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw nb::value_error("text too long");
        }
        settle();
        Search search(*this, text, forced);
        std::vector<std::tuple<std::int64_t, std::int64_t, nb::str, bool>> out;
        for (const Candidate& candidate : search.select()) {
            out.emplace_back(candidate.start, candidate.end, from_code_points(search.value_of(candidate)),
                             candidate.forced);
        }
        return out;
    }

    // Whether a term spelt as each span [start, end) of the text may stand
    // there, by the rules `replace` judges its terms' edges with (the
    // neighbours are the text's own characters).
    std::vector<bool> stands(const nb::str& text_obj,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) const {
        const std::u32string text = to_code_points(text_obj);
        const auto n = static_cast<std::int64_t>(text.size());
        const auto at = [&](std::int64_t i) -> std::int64_t {
            return i < 0 || i >= n ? kEdge : static_cast<std::int64_t>(text[static_cast<std::size_t>(i)]);
        };
        std::vector<bool> out;
        out.reserve(spans.size());
        std::u32string key;
        for (const auto& [start, end] : spans) {
            if (start < 0 || end <= start || end > n) {
                throw nb::value_error("span out of range");
            }
            key.assign(text, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
            for (char32_t& ch : key) {
                ch = fold(ch);
            }
            const Kind kind = kind_of(key.begin(), key.end());
            out.push_back(fits(start_allowed(kind, at(start - 1), text[static_cast<std::size_t>(start)]),
                               end_allowed(kind, text[static_cast<std::size_t>(end - 1)], at(end))));
        }
        return out;
    }

   private:
    struct Term {
        std::u32string value;
        std::uint64_t priority;
        std::uint64_t added;  // when the term took this value: breaks ties of equal priority
    };

    // Of two terms that fold alike, the one that keeps the place.
    struct Prefers {
        const WordReplacer* owner;
        bool operator()(std::int32_t a, std::int32_t b) const {
            const Term& x = owner->terms_[static_cast<std::size_t>(a)];
            const Term& y = owner->terms_[static_cast<std::size_t>(b)];
            return x.priority != y.priority ? x.priority < y.priority : x.added < y.added;
        }
    };

    // Additions are linked once per batch, on the first search after it.
    void settle() const {
        std::lock_guard<std::mutex> lock(link_mutex_);
        const auto rank = [this](std::int32_t slot) { return terms_[static_cast<std::size_t>(slot)].priority; };
        const auto link = [&](AutomatonGroups& groups, const auto& word) {
            if (groups.settled()) {
                return;
            }
            std::vector<std::int32_t> dropped;
            groups.settle(word, rank, Prefers{this}, dropped);
            for (std::int32_t slot : dropped) {
                release(slot);
            }
        };
        // Linking asks about every node: answer ASCII without calling into Python.
        const auto word = [](char32_t ch) {
            if (ch >= 0x80) {
                return is_word(ch);
            }
            return (ch >= U'0' && ch <= U'9') || (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') || ch == U'_';
        };
        link(strict_, word);
        link(glued_, word);
        // Any character before a suffix may let it start: the search judges each.
        link(symbols_, [](char32_t) { return false; });
    }

    // Whether a term of `kind` whose first character is `first` may start after
    // `before` (kEdge at the start of the text). A term of symbols alone may
    // also follow the end of a placeholder, and, mirrored (`at_start` false),
    // end where one begins ("***<PHONE_NUMBER_1>").
    Edge start_allowed(Kind kind, std::int64_t before, char32_t first, bool at_start = true) const {
        if (before == kEdge) {
            return kOpen;
        }
        const auto ch = static_cast<char32_t>(before);
        switch (kind) {
            case kWhole:
                return open_if(!is_word(ch) &&
                               (!glue_bracketed_ || is_word(first) || separates(first) || fold(ch) != fold(first)));
            case kBracketed:
                return open_if(!is_word(ch) || !is_word(first));
            default:
                if (fold(ch) == fold(first)) {
                    return kClosed;
                }
                if (sets_apart(ch) || ch == (at_start ? U'>' : U'<')) {
                    return kOpen;
                }
                return ch == (at_start ? U'<' : U'>') ? kEnclosed : kClosed;
        }
    }

    static Edge open_if(bool allowed) { return allowed ? kOpen : kClosed; }

    // Whether a term of `kind` whose last character is `last` may end before
    // `after`: the same test, mirrored.
    Edge end_allowed(Kind kind, char32_t last, std::int64_t after) const {
        return start_allowed(kind, after, last, false);
    }

    // Whether a term may stand between edges judged so: both open, or both
    // inside one pair of angle brackets.
    static bool fits(std::uint8_t start, std::uint8_t end) {
        return start != kClosed && end != kClosed && (start == kEnclosed) == (end == kEnclosed);
    }

    // A term that lost its place is never found again; its value can go.
    void release(std::int32_t slot) const {
        if (slot >= 0) {
            std::u32string().swap(terms_[static_cast<std::size_t>(slot)].value);
        }
    }

    // An occurrence [start, end); end == 0 marks none.
    struct Candidate {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::int32_t term = 0;  // index into terms_, or -1 - index into the call's fallbacks
        bool forced = false;
        Kind kind = kWhole;
    };

    // One call of `replace`: finds, for every end position, the best occurrence
    // that ends there and fits the current window, and selects occurrences as
    // the priority order demands.
    //
    // The rule is a greedy one: take occurrences in priority order (longer
    // first when `longest_first`, then lower priority, then further left) and
    // keep each that overlaps none kept before. The best occurrence of all is
    // always kept, and every occurrence overlapping it is dropped, so the rule
    // splits into the same rule on the text left of it and on the text right of
    // it. `select` does exactly that, asking a tree over end positions for the
    // best occurrence inside a window instead of listing occurrences: their
    // number can grow with the text length times the number of nested terms,
    // while the tree holds one per end position.
    //
    // An end position's entry is refreshed only when it comes out best but
    // starts left of its window. Longest first, that happens only within the
    // length of the occurrence just kept to its left, so there are no more
    // refreshes than positions in the text.
    //
    // With `output_edges`, a window knows the characters that the values kept
    // beside it put at its edges; an occurrence at the edge of its window is
    // judged on them. Only the two edge positions of a window change: the end
    // position at its right edge is looked at again, and the terms that start
    // at its left edge, when it lets more start there, are found by walking
    // the tries from it.
    class Search {
       public:
        Search(const WordReplacer& owner, const std::u32string& text,
               const std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>& forced)
            : owner_(owner), text_(text), n_(static_cast<std::uint32_t>(text.size())) {
            for (const AutomatonGroups::Group& group : owner.strict_.linked()) {
                automata_.push_back(Automaton{&group, kWhole});
            }
            for (const AutomatonGroups::Group& group : owner.glued_.linked()) {
                automata_.push_back(Automaton{&group, kBracketed});
            }
            for (const AutomatonGroups::Group& group : owner.symbols_.linked()) {
                automata_.push_back(Automaton{&group, kSymbols});
            }
            folded_.resize(n_);
            for (std::uint32_t i = 0; i < n_; ++i) {
                folded_[i] = owner_.fold(text[i]);
            }

            // Spans that must be replaced whatever touches them; a span may only
            // be covered whole by a chosen occurrence, never cut by one.
            std::vector<std::int32_t> inside(static_cast<std::size_t>(n_) + 2, 0);
            std::vector<Candidate> forced_candidates;
            for (const auto& [start_raw, end_raw, fallback] : forced) {
                if (start_raw < 0 || end_raw < start_raw || static_cast<std::uint64_t>(end_raw) > n_) {
                    throw nb::value_error("forced span out of range");
                }
                const auto start = static_cast<std::uint32_t>(start_raw);
                const auto end = static_cast<std::uint32_t>(end_raw);
                if (start == end) {
                    continue;
                }
                ++inside[start + 1];
                --inside[end];
                const std::int32_t term =
                    owner_.groups_for(folded_.begin() + start, folded_.begin() + end)
                        .find(folded_.begin() + start, folded_.begin() + end, Prefers{&owner_});
                if (term >= 0) {
                    forced_candidates.push_back(Candidate{start, end, term, true});
                } else {
                    forced_candidates.push_back(
                        Candidate{start, end, -1 - static_cast<std::int32_t>(fallbacks_.size()), true});
                    fallbacks_.push_back(to_code_points(fallback));
                }
            }
            for (std::uint32_t i = 1; i <= n_; ++i) {
                inside[i] += inside[i - 1];
            }

            // start_ok_[kind][i] / end_ok_[kind][i]: an occurrence that is not
            // forced may start / end at i.
            kinds_ = owner_.glue_bracketed_ ? 3 : 1;
            free_.resize(static_cast<std::size_t>(n_) + 1);
            for (int kind = 0; kind < kinds_; ++kind) {
                start_ok_[kind].resize(static_cast<std::size_t>(n_) + 1);
                end_ok_[kind].resize(static_cast<std::size_t>(n_) + 1);
            }
            next_free_.resize(static_cast<std::size_t>(n_) + 1);
            for (std::uint32_t i = 0; i <= n_; ++i) {
                free_[i] = inside[i] == 0 ? 1 : 0;
                for (int kind = 0; kind < kinds_; ++kind) {
                    start_ok_[kind][i] =
                        free_[i] && i < n_
                            ? owner_.start_allowed(static_cast<Kind>(kind), at(static_cast<std::int64_t>(i) - 1), text[i])
                            : kClosed;
                    end_ok_[kind][i] =
                        free_[i] && i > 0 ? owner_.end_allowed(static_cast<Kind>(kind), text[i - 1], at(i)) : kClosed;
                }
            }
            next_free_[n_] = n_;
            for (std::uint32_t i = n_; i-- > 0;) {
                next_free_[i] = inside[i] == 0 ? i : next_free_[i + 1];
            }

            // Forced candidates grouped by end position, in the caller's order.
            std::stable_sort(forced_candidates.begin(), forced_candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.end < b.end; });
            forced_ = std::move(forced_candidates);
            if (!forced_.empty()) {
                forced_from_.assign(static_cast<std::size_t>(n_) + 2, 0);
            }
            for (const Candidate& candidate : forced_) {
                ++forced_from_[candidate.end + 1];
            }
            if (owner_.output_edges_) {
                emptied_runs();
            }
            for (std::uint32_t i = 1; i < forced_from_.size(); ++i) {
                forced_from_[i] += forced_from_[i - 1];
            }

            // The deepest trie node that the text ends in at every position, per automaton.
            states_.resize(automata_.size() * (static_cast<std::size_t>(n_) + 1));
            for (std::size_t g = 0; g < automata_.size(); ++g) {
                const WordAutomaton& automaton = automata_[g].group->automaton;
                std::uint32_t* states = states_.data() + g * (static_cast<std::size_t>(n_) + 1);
                std::uint32_t state = WordAutomaton::kRoot;
                states[0] = state;
                for (std::uint32_t i = 0; i < n_; ++i) {
                    state = automaton.step(state, folded_[i]);
                    states[i + 1] = state;
                }
            }
        }

        // beyond_empty_[i]: where the output goes on after the forced spans
        // with empty values that follow one another from i; behind_empty_[i]
        // the same towards the start. forced_first_[i] / forced_last_[i]: the
        // first character of the value of a forced span starting at i / the
        // last of one ending at i (kNone: none), which the output holds there.
        // Of the forced spans that start (end) at one place, the output holds
        // the one that the selection order takes first. Needed whenever there
        // are forced spans, emptied or not: a kept term with an empty value
        // leaves its neighbour beside a forced span's value.
        void emptied_runs() {
            if (forced_.empty()) {
                return;
            }
            const auto size = static_cast<std::size_t>(n_) + 1;
            std::vector<const Candidate*> starting(size, nullptr);
            std::vector<const Candidate*> ending(size, nullptr);
            for (const Candidate& candidate : forced_) {
                if (starting[candidate.start] == nullptr || better(candidate, *starting[candidate.start])) {
                    starting[candidate.start] = &candidate;
                }
                if (ending[candidate.end] == nullptr || better(candidate, *ending[candidate.end])) {
                    ending[candidate.end] = &candidate;
                }
            }
            forced_first_.assign(size, kNone);
            forced_last_.assign(size, kNone);
            beyond_empty_.resize(size);
            behind_empty_.resize(size);
            for (std::uint32_t i = n_ + 1; i-- > 0;) {
                const Candidate* first = starting[i];
                const bool emptied = first != nullptr && value_of(*first).empty();
                if (first != nullptr && !emptied) {
                    forced_first_[i] = value_of(*first).front();
                }
                beyond_empty_[i] = emptied ? beyond_empty_[first->end] : i;
            }
            for (std::uint32_t i = 0; i <= n_; ++i) {
                const Candidate* last = ending[i];
                const bool emptied = last != nullptr && value_of(*last).empty();
                if (last != nullptr && !emptied) {
                    forced_last_[i] = value_of(*last).back();
                }
                behind_empty_[i] = emptied ? behind_empty_[last->start] : i;
            }
        }

        const std::u32string& fallback(std::int32_t term) const {
            return fallbacks_[static_cast<std::size_t>(-1 - term)];
        }

        // The terms with an occurrence that may stand where it is and is none
        // of the sorted `skipped` spans, each once.
        std::vector<std::int32_t> present(const std::vector<std::pair<std::int64_t, std::int64_t>>& skipped) const {
            std::vector<std::int32_t> out;
            std::vector<std::uint8_t> seen(owner_.terms_.size(), 0);
            for (std::size_t g = 0; g < automata_.size(); ++g) {
                const AutomatonGroups::Group& group = *automata_[g].group;
                const WordAutomaton& automaton = group.automaton;
                const Kind kind = automata_[g].kind;
                for (std::uint32_t end = 1; end <= n_; ++end) {
                    if (end_ok_[kind][end] == kClosed) {
                        continue;
                    }
                    std::uint32_t node = states_[g * (static_cast<std::size_t>(n_) + 1) + end];
                    if (automaton.term(node) < 0) {
                        node = automaton.boundary_link(node);
                    }
                    for (; node != WordAutomaton::kRoot; node = automaton.boundary_link(node)) {
                        const std::int32_t slot = group.held(node);
                        const std::uint32_t start = end - automaton.depth(node);
                        if (slot >= 0 && !seen[static_cast<std::size_t>(slot)] &&
                            fits(start_ok_[kind][start], end_ok_[kind][end]) &&
                            !std::binary_search(skipped.begin(), skipped.end(),
                                                std::pair<std::int64_t, std::int64_t>(start, end))) {
                            seen[static_cast<std::size_t>(slot)] = 1;
                            out.push_back(slot);
                        }
                    }
                }
            }
            return out;
        }

        // The chosen occurrences, by start.
        std::vector<Candidate> select() {
            if (owner_.output_edges_) {
                extras_.resize(static_cast<std::size_t>(n_) + 1);
            }
            best_.resize(static_cast<std::size_t>(n_) + 1);
            for (std::uint32_t end = 1; end <= n_; ++end) {
                best_[end] = best_at(end, 0);
            }
            leaves_ = 1;
            while (leaves_ < static_cast<std::size_t>(n_) + 1) {
                leaves_ <<= 1;
            }
            tree_.assign(2 * leaves_, 0);
            for (std::uint32_t end = 1; end <= n_; ++end) {
                tree_[leaves_ + end] = end;
            }
            for (std::size_t i = leaves_ - 1; i > 0; --i) {
                tree_[i] = pick(tree_[2 * i], tree_[2 * i + 1]);
            }

            std::vector<Candidate> chosen;
            std::vector<Window> windows{{0, n_, kEdge, kEdge}};
            while (!windows.empty()) {
                const Window window = windows.back();
                const auto [left, right, before, after] = window;
                windows.pop_back();
                if (owner_.output_edges_) {
                    enter(window);
                }
                while (right > left) {
                    const std::uint32_t end = query(left + 1, right);
                    const Candidate candidate = best_[end];
                    if (candidate.end == 0) {
                        break;
                    }
                    if (candidate.start < left || !valid(candidate)) {
                        // Found for a wider window: find the best that fits this one.
                        best_[end] = best_at(end, left);
                        update(end);
                        continue;
                    }
                    chosen.push_back(candidate);
                    // The characters the value puts beside the windows on either side.
                    const std::u32string& value = value_of(candidate);
                    std::int64_t first = candidate.end == right ? after : at(candidate.end);
                    std::int64_t last = candidate.start == left ? before : at(candidate.start - 1);
                    if (!value.empty()) {
                        first = value.front();
                        last = value.back();
                    } else if (!beyond_empty_.empty()) {
                        // Through any run of found spans emptied too: what stands
                        // beyond them, the value of a found span there included.
                        const std::uint32_t beyond = beyond_empty_[candidate.end];
                        const std::uint32_t behind = behind_empty_[candidate.start];
                        first = beyond >= right ? after
                                : forced_first_[beyond] != kNone ? forced_first_[beyond]
                                                                 : at(beyond);
                        last = behind <= left ? before
                               : forced_last_[behind] != kNone ? forced_last_[behind]
                                                               : at(static_cast<std::int64_t>(behind) - 1);
                    }
                    windows.push_back(Window{left, candidate.start, before, first});
                    windows.push_back(Window{candidate.end, right, last, after});
                    break;
                }
            }
            std::sort(chosen.begin(), chosen.end(),
                      [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
            return chosen;
        }

        const std::u32string& value_of(const Candidate& candidate) const {
            return candidate.term >= 0 ? owner_.terms_[static_cast<std::size_t>(candidate.term)].value
                                       : fallback(candidate.term);
        }

       private:
        // A part of the text still to choose in, and the characters at its edges
        // in the output (kEdge for none).
        struct Window {
            std::uint32_t left;
            std::uint32_t right;
            std::int64_t before;
            std::int64_t after;
        };

        // The character at `i`, or kEdge outside the text.
        std::int64_t at(std::int64_t i) const { return i < 0 || i >= n_ ? kEdge : static_cast<std::int64_t>(text_[i]); }

        bool valid(const Candidate& c) const {
            return c.forced || fits(start_ok_[c.kind][c.start], end_ok_[c.kind][c.end]);
        }

        // Judges the window's edge positions on the characters beside it.
        void enter(const Window& window) {
            const auto [left, right, before, after] = window;
            if (right <= left) {
                return;
            }
            // The end first: the walk from the left edge judges the ends it reaches.
            if (right < n_) {
                bool changed = false;
                for (int kind = 0; kind < kinds_; ++kind) {
                    const std::uint8_t ok =
                        free_[right] ? owner_.end_allowed(static_cast<Kind>(kind), text_[right - 1], after) : kClosed;
                    if (ok != end_ok_[kind][right]) {
                        end_ok_[kind][right] = ok;
                        changed = true;
                    }
                }
                if (changed) {
                    best_[right] = best_at(right, left);
                    update(right);
                }
            }
            if (left > 0) {
                bool opened = false;
                for (int kind = 0; kind < kinds_; ++kind) {
                    const std::uint8_t ok =
                        free_[left] ? owner_.start_allowed(static_cast<Kind>(kind), before, text_[left]) : kClosed;
                    if (ok != start_ok_[kind][left]) {
                        start_ok_[kind][left] = ok;
                        opened = opened || ok != kClosed;
                    }
                }
                if (opened) {
                    starting_at(left, right);
                }
            }
        }

        // Records the occurrences that start at `left` and end by `right`, and
        // refreshes the end positions they reach.
        void starting_at(std::uint32_t left, std::uint32_t right) {
            std::uint32_t reached = left;
            for (const Automaton& entry : automata_) {
                const AutomatonGroups::Group& group = *entry.group;
                if (start_ok_[entry.kind][left] == kClosed) {
                    continue;
                }
                std::uint32_t node = WordAutomaton::kRoot;
                for (std::uint32_t pos = left; pos < right; ++pos) {
                    const std::optional<std::uint32_t> child = group.automaton.child(node, folded_[pos]);
                    if (!child) {
                        break;
                    }
                    node = *child;
                    // Kept whether or not it may end there yet: the window's
                    // right edge may still let it. One span folds one way, so
                    // it has one term.
                    const std::int32_t slot = group.held(node);
                    if (slot >= 0) {
                        extras_[pos + 1] = Candidate{left, pos + 1, slot, false, entry.kind};
                        reached = std::max(reached, pos + 1);
                    }
                }
            }
            for (std::uint32_t end = left + 1; end <= reached; ++end) {
                if (extras_[end].end != 0 && extras_[end].start == left) {
                    best_[end] = best_at(end, left);
                    update(end);
                }
            }
        }

        std::uint64_t priority(const Candidate& c) const {
            return c.term >= 0 ? owner_.terms_[static_cast<std::size_t>(c.term)].priority : kLowestPriority;
        }

        // Whether `a` comes before `b` in the selection order; none comes last.
        bool better(const Candidate& a, const Candidate& b) const {
            if (a.end == 0 || b.end == 0) {
                return b.end == 0 && a.end != 0;
            }
            if (owner_.longest_first_ && a.end - a.start != b.end - b.start) {
                return a.end - a.start > b.end - b.start;
            }
            const std::uint64_t pa = priority(a);
            const std::uint64_t pb = priority(b);
            if (pa != pb) {
                return pa < pb;
            }
            if (a.start != b.start) {
                return a.start < b.start;
            }
            if (a.forced != b.forced) {
                return a.forced;
            }
            // Equal priorities: the term added first, the caller's earlier fallback first.
            if (a.term >= 0 && b.term >= 0) {
                return owner_.terms_[static_cast<std::size_t>(a.term)].added <
                       owner_.terms_[static_cast<std::size_t>(b.term)].added;
            }
            return a.term > b.term;
        }

        Candidate node_candidate(const AutomatonGroups::Group& group, std::uint32_t node, std::uint32_t end,
                                 Kind kind) const {
            return Candidate{end - group.automaton.depth(node), end, group.held(node), false, kind};
        }

        // The best occurrence ending at `end` that starts at `left` or later.
        Candidate best_at(std::uint32_t end, std::uint32_t left) const {
            Candidate best;
            if (!forced_.empty()) {
                for (std::uint32_t i = forced_from_[end]; i < forced_from_[end + 1]; ++i) {
                    if (forced_[i].start >= left && better(forced_[i], best)) {
                        best = forced_[i];
                    }
                }
            }
            if (!extras_.empty()) {
                const Candidate& extra = extras_[end];
                if (extra.end != 0 && extra.start >= left && valid(extra) && better(extra, best)) {
                    best = extra;
                }
            }
            const Candidate found = best_term_at(end, left);
            return better(found, best) ? found : best;
        }

        Candidate best_term_at(std::uint32_t end, std::uint32_t left) const {
            Candidate best;
            // The best of every automaton: a term that folds like one in another
            // automaton loses to it exactly as it would have lost its trie node.
            for (std::size_t g = 0; g < automata_.size(); ++g) {
                if (end_ok_[automata_[g].kind][end] == kClosed) {
                    continue;
                }
                const Candidate found = best_in_group(g, end, left);
                if (better(found, best)) {
                    best = found;
                }
            }
            return best;
        }

        Candidate best_in_group(std::size_t g, std::uint32_t end, std::uint32_t left) const {
            const AutomatonGroups::Group& group = *automata_[g].group;
            const Kind kind = automata_[g].kind;
            const WordAutomaton& automaton = group.automaton;
            const std::vector<std::uint8_t>& start_edges = start_ok_[kind];
            const std::uint8_t end_edge = end_ok_[kind][end];
            const auto start_ok = [&](std::uint32_t start) { return fits(start_edges[start], end_edge); };
            std::uint32_t limit = end - left;
            // The deepest node is checked against the text itself; the shorter
            // terms come from its boundary path, which knows the characters in
            // front of them.
            const std::uint32_t top = states_[g * (static_cast<std::size_t>(n_) + 1) + end];
            Candidate best;
            if (automaton.term(top) >= 0 && automaton.depth(top) <= limit &&
                start_ok(end - automaton.depth(top))) {
                best = node_candidate(group, top, end, kind);
                if (owner_.longest_first_) {
                    return best;
                }
            }
            std::uint32_t node = automaton.climb(automaton.boundary_link(top), limit);
            if (owner_.longest_first_) {
                // The path may still hold a start that the text rules out: one
                // inside a forced span, one that its window's edge rules out,
                // or one after a character that folds like a non-word character
                // but is a word character itself.
                while (node != WordAutomaton::kRoot) {
                    const std::uint32_t start = end - automaton.depth(node);
                    if (start_ok(start)) {
                        return node_candidate(group, node, end, kind);
                    }
                    if (next_free_[start] >= end) {
                        return {};
                    }
                    limit = std::min(automaton.depth(node) - 1, end - next_free_[start]);
                    node = automaton.climb(automaton.boundary_link(node), limit);
                }
                return {};
            }
            if (node == WordAutomaton::kRoot) {
                return best;
            }
            Candidate found;
            const std::uint32_t lowest = automaton.best_on_path(node);
            if (start_ok(end - automaton.depth(lowest))) {
                found = node_candidate(group, lowest, end, kind);
            } else {
                // Rare (see above): look at the whole path.
                for (; node != WordAutomaton::kRoot; node = automaton.boundary_link(node)) {
                    const Candidate candidate = node_candidate(group, node, end, kind);
                    if (start_ok(candidate.start) && better(candidate, found)) {
                        found = candidate;
                    }
                }
            }
            return better(found, best) ? found : best;
        }

        std::uint32_t pick(std::uint32_t a, std::uint32_t b) const { return better(best_[b], best_[a]) ? b : a; }

        void update(std::uint32_t end) {
            for (std::size_t i = (leaves_ + end) / 2; i > 0; i /= 2) {
                tree_[i] = pick(tree_[2 * i], tree_[2 * i + 1]);
            }
        }

        // The end position in [first, last] whose best occurrence comes first.
        std::uint32_t query(std::uint32_t first, std::uint32_t last) const {
            std::uint32_t result = 0;
            std::size_t lo = leaves_ + first;
            std::size_t hi = leaves_ + last + 1;
            while (lo < hi) {
                if (lo & 1) {
                    result = pick(result, tree_[lo++]);
                }
                if (hi & 1) {
                    result = pick(result, tree_[--hi]);
                }
                lo >>= 1;
                hi >>= 1;
            }
            return result;
        }

        // A linked automaton, and what may stand beside its terms.
        struct Automaton {
            const AutomatonGroups::Group* group;
            Kind kind;
        };

        const WordReplacer& owner_;
        const std::u32string& text_;
        std::vector<Automaton> automata_;
        std::uint32_t n_;
        int kinds_ = 1;
        std::vector<char32_t> folded_;
        std::vector<std::u32string> fallbacks_;
        std::vector<std::uint8_t> free_;  // not strictly inside a forced span
        std::vector<std::uint8_t> start_ok_[3];  // by kind
        std::vector<std::uint8_t> end_ok_[3];
        std::vector<std::uint32_t> next_free_;  // first position at or after i not strictly inside a forced span
        std::vector<Candidate> forced_;
        std::vector<std::uint32_t> forced_from_;
        std::vector<std::uint32_t> states_;  // per automaton, n_ + 1 each
        std::vector<Candidate> best_;  // per end position, for the window it was last asked for
        std::vector<Candidate> extras_;  // per end position, one starting at a window's left edge
        std::vector<std::uint32_t> beyond_empty_;  // see emptied_runs
        std::vector<std::uint32_t> behind_empty_;
        std::vector<std::int64_t> forced_first_;
        std::vector<std::int64_t> forced_last_;
        std::size_t leaves_ = 1;
        std::vector<std::uint32_t> tree_;
    };

    // Code points that re.IGNORECASE treats as equal fold to one code point:
    // uncased characters stay themselves, cased ones go to their simple
    // lower-case mapping and then to the canonical member of its class. A
    // non-word character never folds to a word character (the tests check
    // every code point), which the automaton's boundary links rely on.
    char32_t fold(char32_t ch) const {
        const auto code = static_cast<Py_UCS4>(ch);
        const auto lower = static_cast<char32_t>(Py_UNICODE_TOLOWER(code));
        if (lower == ch && static_cast<char32_t>(Py_UNICODE_TOUPPER(code)) == ch) {
            return ch;
        }
        auto it = canonical_.find(lower);
        return it == canonical_.end() ? lower : it->second;
    }

    // The automata of a folded key by what may stand beside it (see the constructor).
    template <typename It>
    Kind kind_of(It first, It last) const {
        if (!glue_bracketed_ || first == last) {
            return kWhole;
        }
        if (!std::any_of(first, last, is_word)) {
            return kSymbols;
        }
        return is_word(*first) || is_word(*(last - 1)) ? kWhole : kBracketed;
    }

    template <typename It>
    AutomatonGroups& groups_for(It first, It last) const {
        switch (kind_of(first, last)) {
            case kSymbols:
                return symbols_;
            case kBracketed:
                return glued_;
            default:
                return strict_;
        }
    }

    bool longest_first_;
    bool glue_bracketed_;
    bool output_edges_;
    std::unordered_map<char32_t, char32_t> canonical_;
    std::array<char32_t, 128> ascii_folds_{};  // fold() of each ASCII code point
    mutable std::vector<Term> terms_;  // by slot; a slot is never reused
    std::size_t distinct_ = 0;         // terms that do not fold alike
    std::uint64_t added_ = 0;
    mutable std::mutex link_mutex_;
    // Terms that stay whole words, bracketed terms that may touch words, and
    // terms of non-word characters alone.
    mutable AutomatonGroups strict_;
    mutable AutomatonGroups glued_;
    mutable AutomatonGroups symbols_;
};

}  // namespace

void register_word_replacer(nb::module_& m) {
    nb::class_<WordReplacer>(m, "WordReplacer",
                             "Replaces whole-word, case-insensitive occurrences of many terms in one pass.")
        .def(nb::init<bool, const nb::dict&, bool, bool>(), "longest_first"_a, "case_classes"_a, nb::kw_only(),
             "glue_bracketed"_a = false, "output_edges"_a = false)
        .def("add", &WordReplacer::add, "term"_a, "value"_a, "priority"_a,
             "Add a term with its replacement value; lower priority values win.")
        .def("extend", &WordReplacer::extend, "entries"_a, "Add (term, value, priority) entries.")
        .def("replace", &WordReplacer::replace, "text"_a, "forced"_a = std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>{},
             "Return the text with the chosen occurrences replaced.")
        .def("present", &WordReplacer::present, "text"_a,
             "skipped"_a = std::vector<std::pair<std::int64_t, std::int64_t>>{},
             "Return the priorities of the terms that stand somewhere in the text, each once, "
             "but for occurrences that are exactly a skipped (start, end) span.")
        .def("chosen", &WordReplacer::chosen, "text"_a,
             "forced"_a = std::vector<std::tuple<std::int64_t, std::int64_t, nb::str>>{},
             "Return the occurrences that replace() replaces, by start, as (start, end, value, forced).")
        .def("stands", &WordReplacer::stands, "text"_a, "spans"_a,
             "Return, per (start, end) span, whether a term spelt so may stand there.")
        .def("__len__", &WordReplacer::size);
}

}  // namespace pelk
