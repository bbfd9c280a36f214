// Which of many strings, joined by NUL into one, equal one of a few others.
// A record loaded for one request asks which of the originals it holds (already
// folded and joined by the caller) are among the pieces of a short text: read
// from the joined string, no Python object is made per original.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels.hpp"

namespace nb = nanobind;

namespace pelk {
namespace {

// Appends the code points of a Python str to `out` in UTF-8, lone surrogates
// encoded as any other code point: equal strings give equal bytes and unequal
// ones unequal bytes, whatever form Python keeps them in.
void append_code_points(PyObject* obj, std::string& out) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
    const void* data = PyUnicode_DATA(obj);
    if (PyUnicode_IS_ASCII(obj)) {
        out.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        return;
    }
    const int kind = PyUnicode_KIND(obj);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const auto ch = static_cast<std::uint32_t>(PyUnicode_READ(kind, data, i));
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
        } else if (ch < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (ch >> 12)));
            out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (ch >> 18)));
            out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
        }
    }
}

PyObject* checked_str(const nb::handle& value) {
    if (!PyUnicode_Check(value.ptr())) {
        throw nb::type_error("the values compared must be str");
    }
    return value.ptr();
}

// SipHash-1-3 keyed per set: the strings come from texts, and a fixed hash
// would let a text made of colliding pieces cost the square of its length.
class SipHasher {
   public:
    SipHasher() {
        std::random_device device;
        k0_ = (static_cast<std::uint64_t>(device()) << 32) | device();
        k1_ = (static_cast<std::uint64_t>(device()) << 32) | device();
    }

    std::uint64_t operator()(const char* data, std::size_t length) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
        std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
        std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
        auto round = [&] {
            v0 += v1;
            v1 = rotl(v1, 13);
            v1 ^= v0;
            v0 = rotl(v0, 32);
            v2 += v3;
            v3 = rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl(v1, 17);
            v1 ^= v2;
            v2 = rotl(v2, 32);
        };
        std::size_t at = 0;
        for (; at + 8 <= length; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at, 8);
            v3 ^= word;
            round();
            v0 ^= word;
        }
        std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
        for (std::size_t i = 0; at + i < length; ++i) {
            last |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        }
        v3 ^= last;
        round();
        v0 ^= last;
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

   private:
    static std::uint64_t rotl(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

    std::uint64_t k0_;
    std::uint64_t k1_;
};

// A set of strings, kept as UTF-8 bytes and looked up by bytes.
class ByteSet {
   public:
    explicit ByteSet(std::size_t expected) {
        std::size_t slots = 16;
        while (slots < 2 * expected) {
            slots *= 2;
        }
        slots_.assign(slots, Slot{0, kNone});
    }

    // Adds `value` if it is not a member yet; gives its member number.
    std::size_t add(const nb::handle& value) {
        const std::size_t begin = chars_.size();
        append_code_points(checked_str(value), chars_);
        const std::uint64_t hash = hasher_(chars_.data() + begin, chars_.size() - begin);
        const std::int64_t held = find(chars_.data() + begin, chars_.size() - begin, hash);
        if (held != kNone) {
            chars_.resize(begin);
            return static_cast<std::size_t>(held);
        }
        offsets_.push_back(begin);
        ends_.push_back(chars_.size());
        const std::uint64_t bit = filter_bit(chars_.data() + begin, chars_.size() - begin);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        if (2 * offsets_.size() > slots_.size()) {
            rehash(slots_.size() * 2);
        } else {
            place(offsets_.size() - 1, hash);
        }
        return offsets_.size() - 1;
    }

    std::size_t size() const { return offsets_.size(); }

    // The number of the member equal to the bytes, in the order first added, or kNone.
    std::int64_t member(const char* data, std::size_t count) const {
        // Most strings asked about are not members: a bit of the filter,
        // cheaper than the keyed hash, turns nearly all of them away.
        const std::uint64_t bit = filter_bit(data, count);
        if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) {
            return kNone;
        }
        return find(data, count, hasher_(data, count));
    }

    static constexpr std::int64_t kNone = -1;

   private:
    struct Slot {
        std::uint64_t hash;
        std::int64_t member;
    };

    static constexpr std::size_t kFilterBits = 1 << 16;

    // A bit from the length and the first and last eight bytes. Strings made
    // to share it cost a keyed hash each, as without the filter: no more.
    static std::uint64_t filter_bit(const char* data, std::size_t count) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, data, std::min<std::size_t>(count, 8));
        if (count > 8) {
            std::memcpy(&tail, data + count - 8, 8);
        }
        std::uint64_t mixed = head * 0x9e3779b97f4a7c15ULL ^ (tail + count) * 0xc2b2ae3d27d4eb4fULL;
        mixed ^= mixed >> 29;
        mixed *= 0xbf58476d1ce4e5b9ULL;
        return (mixed >> 32) % kFilterBits;
    }

    std::int64_t find(const char* data, std::size_t count, std::uint64_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const Slot& held = slots_[slot];
            if (held.member == kNone) {
                return kNone;
            }
            const auto at = static_cast<std::size_t>(held.member);
            if (held.hash == hash && ends_[at] - offsets_[at] == count &&
                std::equal(data, data + count, chars_.data() + offsets_[at])) {
                return held.member;
            }
        }
    }

    void place(std::size_t member, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot].member != kNone) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] = Slot{hash, static_cast<std::int64_t>(member)};
    }

    void rehash(std::size_t slots) {
        slots_.assign(slots, Slot{0, kNone});
        for (std::size_t member = 0; member < offsets_.size(); ++member) {
            place(member, hasher_(chars_.data() + offsets_[member], ends_[member] - offsets_[member]));
        }
    }

    SipHasher hasher_;
    std::string chars_;
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> ends_;
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>(kFilterBits / 64, 0);
};

// Calls `visit(segment number, member number)` for every NUL-separated segment
// of `joined` (there must be `count` of them) from `start` on that is a member.
template <typename Visit>
void scan_segments(const nb::str& joined, std::size_t count, const ByteSet& wanted, std::size_t start, Visit&& visit) {
    PyObject* obj = joined.ptr();
    // ASCII is read where Python keeps it; any other text as UTF-8 bytes.
    std::string encoded;
    const char* data;
    std::size_t size;
    if (PyUnicode_IS_ASCII(obj)) {
        data = static_cast<const char*>(PyUnicode_DATA(obj));
        size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
    } else {
        append_code_points(obj, encoded);
        data = encoded.data();
        size = encoded.size();
    }
    if (static_cast<std::size_t>(std::count(data, data + size, '\0')) + 1 != count) {
        throw nb::value_error("the joined string does not hold the number of values given");
    }
    std::size_t from = 0;
    for (std::size_t segment = 0;; ++segment) {
        const void* nul = std::memchr(data + from, '\0', size - from);
        const std::size_t end = nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - data);
        if (segment >= start) {
            if (const std::int64_t member = wanted.member(data + from, end - from); member != ByteSet::kNone) {
                visit(segment, static_cast<std::size_t>(member));
            }
        }
        if (nul == nullptr) {
            return;
        }
        from = end + 1;
    }
}

std::size_t length_hint(const nb::handle& values) {
    const Py_ssize_t hint = PyObject_LengthHint(values.ptr(), 0);
    if (hint < 0) {
        throw nb::python_error();
    }
    return static_cast<std::size_t>(hint);
}

// The numbers, from `start` on, of the NUL-separated segments of `joined`
// (there must be `count` of them) that equal one of `values`, ascending.
std::vector<std::size_t> segments_among(const nb::str& joined, std::size_t count, const nb::iterable& values,
                                        std::size_t start) {
    ByteSet wanted(length_hint(values));
    for (nb::handle value : values) {
        wanted.add(value);
    }
    std::vector<std::size_t> out;
    scan_segments(joined, count, wanted, start, [&](std::size_t segment, std::size_t) { out.push_back(segment); });
    return out;
}

// For each of `values`, whether a NUL-separated segment of `joined` (there
// must be `count` of them) equals it.
std::vector<bool> found_among(const nb::str& joined, std::size_t count, const nb::iterable& values) {
    ByteSet wanted(length_hint(values));
    std::vector<std::size_t> members;
    for (nb::handle value : values) {
        members.push_back(wanted.add(value));
    }
    std::vector<bool> found(wanted.size(), false);
    scan_segments(joined, count, wanted, 0, [&](std::size_t, std::size_t member) { found[member] = true; });
    std::vector<bool> out;
    out.reserve(members.size());
    for (const std::size_t member : members) {
        out.push_back(found[member]);
    }
    return out;
}

}  // namespace

void register_segments_among(nb::module_& m) {
    m.def("segments_among", &segments_among, nb::arg("joined"), nb::arg("count"), nb::arg("values"),
          nb::arg("start") = 0,
          "The numbers, from `start` on, of the NUL-separated segments of `joined` (`count` of them) that equal"
          " one of `values`, ascending.");
    m.def("found_among", &found_among, nb::arg("joined"), nb::arg("count"), nb::arg("values"),
          "For each of `values`, whether one of the NUL-separated segments of `joined` (`count` of them) equals it.");
}

}  // namespace pelk
