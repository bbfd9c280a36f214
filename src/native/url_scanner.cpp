// Web-address spans of a text, in linear time.
//
// The project-name recognizer drops names that stand inside web addresses and
// host names. Its documented pattern (URL_PATTERN in project_name_recognizer.py,
// compiled with re.IGNORECASE) is
//
//   (?:https?://|www\.)\S*T | \bL(?:\.L)*\.[a-z]{2,24}(?::\d{2,5})?(?:/\S*T)?
//
// with L = [a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])? and T = [^\s)\]}>"',.;:!?].
// Python's re backtracks quadratically on it over long dotted runs that never
// reach a letter-only top-level part, so a hostile text can stall an analysis.
// This file gives the same spans as re's finditer (leftmost-first, the first
// alternative before the second), with every start position costing O(1):
//
// - Prefixed address: the prefix is fixed at a position, \S* is greedy and
//   gives back characters until T matches, so the match ends after the last T
//   character of the non-blank run that follows the prefix.
// - Bare host: a label can only be followed by "." when it covers its whole
//   run of label characters ("." is not one), so every label is forced; the
//   greedy (?:\.L)* then keeps the deepest chain of labels after which
//   "\.[a-z]{2,24}" matches. That end is memoised right to left (host_end).
//   The optional port and path cannot fail, so re takes them greedily.
//
// Character classes follow re's rules for str patterns: \s, \d and \w are
// Py_UNICODE_ISSPACE, Py_UNICODE_ISDECIMAL and Py_UNICODE_ISALNUM or "_";
// under IGNORECASE a character matches an ASCII letter set when its simple
// lower-case mapping is in the set, where re also counts the dotless i
// (U+0131) as "i" and the long s (U+017F) as "s". So the Kelvin sign and the
// dotted capital I match [a-z] as well. Offsets are code-point indices.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "kernels.hpp"

namespace nb = nanobind;

namespace pelk {
namespace {

using Index = std::uint32_t;
using Span = std::pair<Index, Index>;
constexpr Index kNone = std::numeric_limits<Index>::max();

enum : std::uint8_t {
    kSpace = 1U << 0,     // \s
    kWord = 1U << 1,      // \w, for \b
    kDecimal = 1U << 2,   // \d
    kLetter = 1U << 3,    // [a-z], case ignored
    kAlnum = 1U << 4,     // [a-z0-9], case ignored
    kLabel = 1U << 5,     // [a-z0-9-], case ignored
    kTrailing = 1U << 6,  // [^\s)\]}>"',.;:!?]
};

constexpr Index kMaxLabel = 63;
constexpr Index kMaxTopLevel = 24;
constexpr Index kMaxPort = 5;

// The character re's IGNORECASE compares with an ASCII pattern letter.
Py_UCS4 fold(Py_UCS4 ch) {
    if (ch < 128) {
        return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch;
    }
    const Py_UCS4 lower = Py_UNICODE_TOLOWER(ch);
    if (lower == 0x131) {
        return 'i';
    }
    if (lower == 0x17F) {
        return 's';
    }
    return lower;
}

std::uint8_t classify_slow(Py_UCS4 ch) {
    std::uint8_t bits = 0;
    if (Py_UNICODE_ISSPACE(ch)) {
        bits |= kSpace;
    }
    if (Py_UNICODE_ISALNUM(ch) || ch == '_') {
        bits |= kWord;
    }
    if (Py_UNICODE_ISDECIMAL(ch)) {
        bits |= kDecimal;
    }
    const Py_UCS4 folded = fold(ch);
    if (folded >= 'a' && folded <= 'z') {
        bits |= kLetter | kAlnum | kLabel;
    } else if (folded >= '0' && folded <= '9') {
        bits |= kAlnum | kLabel;
    } else if (folded == '-') {
        bits |= kLabel;
    }
    if ((bits & kSpace) == 0) {
        switch (ch) {
            case ')': case ']': case '}': case '>': case '"': case '\'':
            case ',': case '.': case ';': case ':': case '!': case '?':
                break;
            default:
                bits |= kTrailing;
        }
    }
    return bits;
}

const std::array<std::uint8_t, 128>& ascii_classes() {
    static const std::array<std::uint8_t, 128> table = [] {
        std::array<std::uint8_t, 128> built{};
        for (Py_UCS4 ch = 0; ch < built.size(); ++ch) {
            built[ch] = classify_slow(ch);
        }
        return built;
    }();
    return table;
}

template <typename Char>
class Scanner {
public:
    Scanner(const Char* text, Index size)
        : text_(text),
          n_(size),
          classes_(size + 1, 0),
          label_run_(size + 1, 0),
          letter_run_(size + 1, 0),
          tail_end_(size + 1, kNone),
          host_end_(size + 1, kNone) {
        const auto& ascii = ascii_classes();
        for (Index i = 0; i < n_; ++i) {
            const Py_UCS4 ch = text_[i];
            classes_[i] = ch < 128 ? ascii[ch] : classify_slow(ch);
        }
        for (Index i = n_; i-- > 0;) {
            const std::uint8_t bits = classes_[i];
            // Run lengths are capped just past the longest length they are compared with.
            label_run_[i] = (bits & kLabel) ? static_cast<std::uint8_t>(std::min<Index>(label_run_[i + 1] + 1U, kMaxLabel + 1)) : 0;
            letter_run_[i] =
                (bits & kLetter) ? static_cast<std::uint8_t>(std::min<Index>(letter_run_[i + 1] + 1U, kMaxTopLevel + 1)) : 0;
            if ((bits & kSpace) == 0) {
                tail_end_[i] = tail_end_[i + 1] != kNone ? tail_end_[i + 1] : ((bits & kTrailing) ? i + 1 : kNone);
            }
            host_end_[i] = chain_end(i);
        }
    }

    std::vector<Span> spans() const {
        std::vector<Span> found;
        Index pos = 0;
        while (pos < n_) {
            const Index end = match_at(pos);
            if (end == kNone) {
                ++pos;
            } else {
                found.emplace_back(pos, end);
                pos = end;
            }
        }
        return found;
    }

private:
    [[nodiscard]] bool is(Index i, Py_UCS4 ascii) const { return i < n_ && text_[i] == ascii; }
    [[nodiscard]] bool is_folded(Index i, Py_UCS4 ascii) const { return i < n_ && fold(text_[i]) == ascii; }

    // End of L(?:\.L)*\.[a-z]{2,24} matched at `start`, or kNone. Needs the
    // entries to the right of `start` to be filled in already.
    [[nodiscard]] Index chain_end(Index start) const {
        if ((classes_[start] & kAlnum) == 0) {
            return kNone;
        }
        const Index run = label_run_[start];
        const Index dot = start + run;
        if (run > kMaxLabel || (classes_[dot - 1] & kAlnum) == 0 || !is(dot, '.')) {
            return kNone;
        }
        const Index next = dot + 1;  // at most n_, whose entries say "nothing"
        if (host_end_[next] != kNone) {
            return host_end_[next];
        }
        const Index letters = letter_run_[next];
        return letters >= 2 ? next + std::min(letters, kMaxTopLevel) : kNone;
    }

    // Position after "http://", "https://" or "www." at `pos`, or kNone.
    [[nodiscard]] Index prefix_end(Index pos) const {
        if (is_folded(pos, 'h') && is_folded(pos + 1, 't') && is_folded(pos + 2, 't') && is_folded(pos + 3, 'p')) {
            Index after = pos + 4;
            if (is_folded(after, 's') && is(after + 1, ':')) {
                ++after;
            }
            return is(after, ':') && is(after + 1, '/') && is(after + 2, '/') ? after + 3 : kNone;
        }
        if (is_folded(pos, 'w') && is_folded(pos + 1, 'w') && is_folded(pos + 2, 'w') && is(pos + 3, '.')) {
            return pos + 4;
        }
        return kNone;
    }

    [[nodiscard]] Index match_at(Index pos) const {
        const Index prefix = prefix_end(pos);
        if (prefix != kNone && tail_end_[prefix] != kNone) {
            return tail_end_[prefix];
        }
        Index end = host_end_[pos];
        if (end == kNone || (pos > 0 && (classes_[pos - 1] & kWord) != 0)) {
            return kNone;
        }
        if (is(end, ':')) {
            Index digits = 0;
            while (digits < kMaxPort && end + 1 + digits < n_ && (classes_[end + 1 + digits] & kDecimal) != 0) {
                ++digits;
            }
            if (digits >= 2) {
                end += 1 + digits;
            }
        }
        if (is(end, '/') && tail_end_[end + 1] != kNone) {
            return tail_end_[end + 1];
        }
        return end;
    }

    const Char* text_;
    Index n_;
    std::vector<std::uint8_t> classes_;
    std::vector<std::uint8_t> label_run_;   // label characters from i on, capped at 64
    std::vector<std::uint8_t> letter_run_;  // letters from i on, capped at 25
    std::vector<Index> tail_end_;           // after the last T of the non-blank run from i on
    std::vector<Index> host_end_;           // chain_end(i)
};

template <typename Char>
std::vector<Span> scan(const void* data, Index size) {
    return Scanner<Char>(static_cast<const Char*>(data), size).spans();
}

std::vector<Span> url_spans(const nb::str& text) {
    PyObject* object = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(object) != 0) {
        throw nb::python_error();
    }
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    // One index value is reserved for "none", and n + 1 entries are kept per table.
    if (static_cast<std::uint64_t>(length) >= kNone - 1U) {
        throw std::overflow_error("text too long for the web-address scanner");
    }
    const auto size = static_cast<Index>(length);
    const int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    // The str is immutable and `text` keeps it alive, so its buffer may be read without the GIL.
    nb::gil_scoped_release unlocked;
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return scan<Py_UCS1>(data, size);
        case PyUnicode_2BYTE_KIND:
            return scan<Py_UCS2>(data, size);
        default:
            return scan<Py_UCS4>(data, size);
    }
}

}  // namespace

void register_url_scanner(nb::module_& m) {
    // Built now, while the module is imported: built at a first scan, which
    // runs without the GIL, a fork taken meanwhile by another thread would
    // leave the child waiting for ever on the table's initialisation guard.
    ascii_classes();
    m.def("url_spans", &url_spans, nb::arg("text"),
          "Spans (start, end) of the web addresses and host names in `text`, left to right, as the "
          "project-name recognizer's URL_PATTERN.finditer finds them, in linear time.");
}

}  // namespace pelk
