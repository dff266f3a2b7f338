// The pieces of the fast paths of agent line reading: a cursor that takes only what it reads
// exactly as the JSON reader does, and the record and value steps built on it. Every step returns
// false for what it does not take, and the caller then leaves the line to the reader.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTREL_LINE_SCAN_AVX2 1
#endif

#include "vantrel/json/json.h"
#include "vantrel/json/utf8.h"
#include "vantrel/protocol/event.h"
#include "vantrel/protocol/wire_text.h"

namespace vantrel::line_scan {

// One comparison for the bytes above the space, which are all that compact JSON has here.
inline bool is_space(char c) {
  constexpr std::uint64_t spaces = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((spaces >> byte) & 1) != 0;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_delimiter(char c) {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}
inline bool is_simple_escape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes of 64 that need attention inside a string (a quote, a backslash, a control
// character), one bit each, byte k at bit k; `high` gets a bit set when a byte above 0x7f is among
// them. Two ways: 32 bytes at a time where the processor has AVX2, else 16 (or one).
#if defined(VANTREL_LINE_SCAN_AVX2)
[[gnu::target("avx2")]] inline std::uint64_t stops_among(__m256i v) {
  // Flipping bit 1 keeps the control bytes among themselves and turns the quote (0x22) into the
  // space (0x20), the only other byte then at most 0x20: unsigned, x <= 0x20 exactly where
  // min(x, 0x20) == x.
  const __m256i flipped = _mm256_xor_si256(v, _mm256_set1_epi8(0x02));
  const __m256i quote_or_control =
      _mm256_cmpeq_epi8(_mm256_min_epu8(flipped, _mm256_set1_epi8(0x20)), flipped);
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(quote_or_control, backslash)));
}
// The stops of 64 bytes, their bytes or-ed into `any`, whose top bits then tell whether a byte
// above 0x7f was among them.
[[gnu::target("avx2")]] inline std::uint64_t stops_among(__m256i low, __m256i upper, __m256i& any) {
  any = _mm256_or_si256(any, _mm256_or_si256(low, upper));
  return stops_among(low) | stops_among(upper) << 32;
}
[[gnu::target("avx2")]] inline __m256i load_32(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::target("avx2")]] inline void store_32(char* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
[[gnu::target("avx2")]] inline unsigned high_among(__m256i any) {
  return static_cast<unsigned>(_mm256_movemask_epi8(any));
}
// The stops of the 64 bytes at `from`, copied to `to` on the way.
[[gnu::target("avx2")]] inline std::uint64_t wide_copy_stops_of(const char* from, char* to,
                                                                __m256i& any) {
  const __m256i low = load_32(from), upper = load_32(from + 32);
  store_32(to, low);
  store_32(to + 32, upper);
  return stops_among(low, upper, any);
}
// Whether the processor (and the system, for the wide registers' state) has AVX2.
inline bool avx2_at_hand() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
inline const bool wide_stops = avx2_at_hand();
#endif
inline std::uint64_t narrow_stops_of(const char* p, unsigned& high) {
#if defined(__SSE2__)
  std::uint64_t stops = 0;
  __m128i any = _mm_setzero_si128();
  for (int block = 0; block < 4; ++block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
    any = _mm_or_si128(any, v);
    // The same comparisons as the 32-byte way.
    const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(0x02));
    const __m128i quote_or_control =
        _mm_cmpeq_epi8(_mm_min_epu8(flipped, _mm_set1_epi8(0x20)), flipped);
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i here = _mm_or_si128(quote_or_control, backslash);
    stops |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(here))} << (16 * block);
  }
  high |= static_cast<unsigned>(_mm_movemask_epi8(any));
  return stops;
#else
  std::uint64_t stops = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    stops |= std::uint64_t{c == '"' || c == '\\' || c < 0x20} << i;
    high |= c & 0x80;
  }
  return stops;
#endif
}
// The names of a record's keys, looked up by a key's length and its first and last eight bytes
// (and the ones between, for a longer key), each compared as one word: a key is mostly told apart
// from every name by its length already.
template <std::size_t N>
class Names {
 public:
  static constexpr std::size_t longest = 32;

  template <std::size_t... L>
  consteval explicit Names(const char (&... names)[L]) : names_{std::string_view(names, L - 1)...} {
    static_assert(sizeof...(L) == N && N <= 32);
    std::size_t next = 0;
    for (std::size_t length = 0; length <= longest; ++length) {
      first_of_length_[length] = static_cast<std::uint8_t>(next);
      for (std::size_t i = 0; i < N; ++i)
        if (names_[i].size() == length) order_[next++] = static_cast<std::uint8_t>(i);
    }
    first_of_length_[longest + 1] = static_cast<std::uint8_t>(next);
    // A name too long or given twice would never be found: it fails the build.
    if (next != N) reject();
    for (std::size_t i = 0; i < N; ++i) {
      heads_[i] = word_of(names_[i].substr(0, 8));
      sizes_[i] = static_cast<std::uint8_t>(names_[i].size());
      masks_[i] = head_mask(names_[i].size());
      tails_[i] = names_[i].size() > 8 ? word_of(names_[i].substr(names_[i].size() - 8)) : 0;
      if (names_[i].size() > 16) middles_[i][0] = word_of(names_[i].substr(8, 8));
      if (names_[i].size() > 24) middles_[i][1] = word_of(names_[i].substr(16, 8));
      for (std::size_t j = 0; j < i; ++j)
        if (names_[i] == names_[j]) reject();
    }
  }

  // These names, the ones among `passed` marked as passed over: keys a record's reader skips as it
  // skips any key it does not know, named only so that a key after them is found in place.
  consteval Names passing(std::initializer_list<std::string_view> passed) const {
    Names marked = *this;
    for (const std::string_view name : passed) {
      std::size_t i = 0;
      while (i < N && names_[i] != name) ++i;
      // A name passed over that is none of these fails the build.
      if (i == N) reject();
      marked.read_ &= ~(std::uint64_t{1} << i);
    }
    return marked;
  }

  std::string_view name(std::size_t i) const { return names_[i]; }
  std::size_t length(std::size_t i) const { return sizes_[i]; }
  // The names read rather than passed over among the first `count`, a bit each.
  std::uint32_t read_among_first(std::size_t count) const {
    return static_cast<std::uint32_t>(read_ & ((std::uint64_t{1} << count) - 1));
  }
  // Whether `field`, a name's index or -1 for none, is a name read rather than passed over.
  bool read(int field) const { return ((read_ >> (static_cast<unsigned>(field) & 63)) & 1) != 0; }
  // Whether the bytes at `key` are name `i`, its closing quote and a colon right after it;
  // `readable` bytes can be read there.
  [[gnu::always_inline]] bool at(std::size_t i, const char* key, std::size_t readable) const {
    // Always so where a line's key is looked up: no name's size is then read for the check.
    if (readable < longest + 2 && (readable < 8 || readable <= length(i) + 1)) return false;
    const std::size_t size = sizes_[i];
    std::uint16_t end;
    std::memcpy(&end, key + size, sizeof end);
    return end == quote_colon && (load(key) & masks_[i]) == heads_[i] &&
           (size <= 8 || beyond_head_matches_inline(i, key, size));
  }
  // The name after `i`, the first after the last or after none (-1 as a size, which wraps to
  // zero): the one tried first after name `i`.
  std::size_t after(std::size_t i) const { return i + 1 == N ? 0 : i + 1; }
  // The index of the key of `size` bytes at `key` among the names, or -1. `readable` bytes
  // can be read from `key` on (at least `size`).
  int find(const char* key, std::size_t size, std::size_t readable) const {
    if (size > longest) return -1;
    const std::size_t begin = first_of_length_[size], end = first_of_length_[size + 1];
    if (begin == end) return -1;
    const std::uint64_t head = size >= 8 || readable >= 8 ? load(key) & head_masks[size]
                                                          : word_of(std::string_view(key, size));
    // The bytes after the first eight are read only for a name whose first eight match.
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = order_[k];
      if (heads_[i] == head && (size <= 8 || beyond_head_matches(i, key, size)))
        return static_cast<int>(i);
    }
    return -1;
  }

 private:
  // Whether the bytes of a key of `size` bytes (over eight) after its first eight are those of
  // name `i`, which has that size: its last eight, and over sixteen the ones between as one or
  // two words more. Inlined where a key is tried as the name expected (whose size is then mostly
  // known), called where it is looked up.
  bool beyond_head_matches(std::size_t i, const char* key, std::size_t size) const {
    return beyond_head_matches_inline(i, key, size);
  }
  [[gnu::always_inline]] bool beyond_head_matches_inline(std::size_t i, const char* key,
                                                         std::size_t size) const {
    return load(key + size - 8) == tails_[i] &&
           (size <= 16 ||
            (load(key + 8) == middles_[i][0] && (size <= 24 || load(key + 16) == middles_[i][1])));
  }
  // Not constexpr: reached in the constructor, it stops the build.
  static void reject() {}
  static std::uint64_t load(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  // The word of up to eight bytes as load() reads them from memory, the rest zero.
  static constexpr std::uint64_t word_of(std::string_view bytes) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
      word |= std::uint64_t{static_cast<unsigned char>(bytes[k])} << shift;
    }
    return word;
  }
  // The bits of a loaded word that hold the first `size` bytes.
  static constexpr std::uint64_t head_mask(std::size_t size) {
    if (size >= 8) return ~std::uint64_t{0};
    return std::endian::native == std::endian::little ? (std::uint64_t{1} << (8 * size)) - 1
                                                      : ~(~std::uint64_t{0} >> (8 * size));
  }

  // A closing quote and a colon as a 16-bit load reads them from memory.
  static constexpr std::uint16_t quote_colon =
      std::endian::native == std::endian::little ? '"' | ':' << 8 : '"' << 8 | ':';
  // head_mask() of every size a name can have, looked up rather than computed.
  static constexpr std::array<std::uint64_t, longest + 1> head_masks = [] {
    std::array<std::uint64_t, longest + 1> masks{};
    for (std::size_t size = 0; size <= longest; ++size) masks[size] = head_mask(size);
    return masks;
  }();

  std::array<std::string_view, N> names_;
  std::array<std::uint64_t, N> heads_{};
  std::array<std::uint64_t, N> masks_{};  // head_mask() of each name's size
  std::array<std::uint8_t, N> sizes_{};
  std::array<std::uint64_t, N> tails_{};
  std::array<std::array<std::uint64_t, 2>, N> middles_{};  // bytes 8-15 and 16-23 of longer names
  std::array<std::uint8_t, N> order_{};                    // the indices by length
  std::array<std::uint8_t, longest + 2> first_of_length_{};
  // Bit i: whether name i is read rather than passed over; none past the names, so that the -1
  // of no name, its low six bits those of 63, reads as none.
  std::uint64_t read_ = (std::uint64_t{1} << N) - 1;
};
template <std::size_t... L>
Names(const char (&... names)[L]) -> Names<sizeof...(L)>;

// A literal of up to seven bytes as a word loads them from memory, and the mask of its bytes in
// such a word: made where the literal is written.
struct LiteralWord {
  template <std::size_t L>
  consteval LiteralWord(const char (&word)[L])  // implicit: made from the literal as written
      : size(L - 1), mask((std::uint64_t{1} << (8 * (L - 1))) - 1) {
    static_assert(L - 1 < 8);
    for (std::size_t k = 0; k < size; ++k) {
      const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
      bits |= std::uint64_t{static_cast<unsigned char>(word[k])} << shift;
    }
    if constexpr (std::endian::native != std::endian::little)
      mask = ~(~std::uint64_t{0} >> (8 * size));
  }
  std::size_t size;
  std::uint64_t mask;
  std::uint64_t bits = 0;
};

// A cursor over the line. Every step returns false for what it does not take.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) { copy_and_map(); }
  // The map and the copy may lie within the scan.
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  bool saw_high() const { return high_ != 0; }
  std::size_t pos() const { return pos_; }
  // Back to `pos`, an earlier position, to read its value another way.
  void rewind(std::size_t pos) { pos_ = pos; }
  // The text from `start` (an earlier position) to the cursor.
  std::string_view since(std::size_t start) const {
    return std::string_view(text_.data() + start, pos_ - start);
  }

  // The reads below need no check of the text's end: the zeros after it in the copy match no
  // byte they look for.
  void skip_space() {
    // Compact JSON has none: the first byte usually ends the run.
    if (!is_space(bytes_[pos_])) [[likely]]
      return;
    while (is_space(bytes_[pos_])) ++pos_;
  }
  // The next byte after white space, not consumed; 0 at the end.
  [[gnu::always_inline]] char peek() {
    // Every byte above the space is no space.
    if (static_cast<unsigned char>(bytes_[pos_]) > ' ') [[likely]]
      return bytes_[pos_];
    skip_space();
    return bytes_[pos_];
  }
  // `c` (no space, no zero) after white space, consumed.
  [[gnu::always_inline]] bool take(char c) {
    if (bytes_[pos_] == c) [[likely]] {
      ++pos_;
      return true;
    }
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  // A string's source between its quotes, and whether it holds escapes; each escape is checked
  // as the reader checks one, and control characters are refused as it refuses them.
  // Inlined: the lines of claude hold some thirty strings each, most of them short.
  [[gnu::always_inline]] bool string(std::string_view& source, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    escaped = false;
    if (!to_closing_quote(escaped)) return false;
    source = since(start);
    ++pos_;
    return true;
  }
  // The key whose opening quote was taken, taken with the colon after it, looked up among `names`:
  // `field` is its index, or -1 for a key that is none of them. False for what is no string or a
  // key with escapes: the names hold no quote or backslash, so the key's source is the name itself
  // when it is one, and one that reads as a name only through escapes is not taken for another key.
  // `expected` is tried first, in place, with the closing quote and the colon right after it.
  template <std::size_t N>
  [[gnu::always_inline]] bool key(const Names<N>& names, int& field, std::size_t expected) {
    if (name_in_place(names, expected)) [[likely]] {
      field = static_cast<int>(expected);
      return true;
    }
    const std::size_t size = stop_from(pos_) - pos_;
    field = names.find(bytes_ + pos_, size, padding);
    return end_of_key(size);
  }
  // Whether the key whose opening quote was taken is name `i`, taken then with its closing quote
  // and the colon right after it.
  template <std::size_t N>
  [[gnu::always_inline]] bool name_in_place(const Names<N>& names, std::size_t i) {
    // The copy's zeros at least can be read after the key, more than the longest name's bytes.
    static_assert(padding > Names<N>::longest + 1);
    if (!names.at(i, bytes_ + pos_, padding)) return false;
    pos_ += names.length(i) + 2;
    return true;
  }
  // After a member or an element: whether a comma follows, taken with the quote of the key after
  // it (compact JSON writes the two side by side: one comparison). A comma that no quote follows
  // is a fault.
  enum class After { key, end, fault };
  [[gnu::always_inline]] After comma_and_quote() {
    if (at_pair(pair(',', '"'))) [[likely]] {
      pos_ += 2;
      return After::key;
    }
    if (!take(',')) return After::end;
    return take('"') ? After::key : After::fault;
  }
  bool null() { return peek() == 'n' && literal("null"); }
  // An integer in the range of int32, written as JSON writes it (no fraction, no exponent).
  bool int32(std::int32_t& out) {
    skip_space();
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_]) && pos_ - digits < 11) ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || count > 10 || (count > 1 && text_[digits] == '0')) return false;
    if (pos_ < text_.size() &&
        (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E' || is_digit(text_[pos_])))
      return false;
    std::int64_t value = 0;
    for (std::size_t i = digits; i < pos_; ++i) value = value * 10 + (text_[i] - '0');
    if (digits != start) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
      return false;
    out = static_cast<std::int32_t>(value);
    return true;
  }
  // Passes over one value of any kind, strings scanned as above, brackets matched; its
  // contents are read again by the reader where they count.
  bool value_extent(std::string_view& out) {
    const std::size_t start = (skip_space(), pos_);
    std::size_t depth = 0;
    do {
      const char c = peek();
      if (c == '"') {
        std::string_view ignored;
        bool escaped;
        if (!string(ignored, escaped)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++pos_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++pos_;
      } else if (c != '\0') {
        while (pos_ < text_.size() && !is_space(text_[pos_]) && !is_delimiter(text_[pos_])) ++pos_;
      } else {
        return false;
      }
    } while (depth != 0);
    out = since(start);
    return true;
  }
  // A string that holds no escape, its contents a view into the text: how a record's names and
  // the words compared against them are taken.
  [[gnu::always_inline]] bool word(std::string_view& out) {
    bool escaped = false;
    return string(out, escaped) && !escaped;
  }
  bool boolean(bool& out) {
    const char c = peek();
    if (c != 't' && c != 'f') return false;
    out = c == 't';
    return out ? literal("true") : literal("false");
  }
  // Passes over one value, checked as the reader checks a value it skips: its syntax whole
  // (strings as above, numbers by JSON's grammar, members and elements with their separators),
  // no more than `max_depth` objects and arrays open at once. An object of plain members is
  // passed over the short way first.
  bool skip_value() {
    if (peek() == '{' && skip_flat_object()) return true;
    return skip_any_value();
  }
  // skip_value's general way: one loop, no recursion, the open objects and arrays bits of a word.
  bool skip_any_value() {
    std::uint64_t objects = 0;  // bit k: whether the container k levels up is an object
    std::size_t depth = 0;
    for (;;) {
      const char c = peek();
      if (is_digit(c)) {
        if (!number()) return false;
      } else if (c == '{' || c == '[') {
        if (depth == max_depth) return false;
        ++pos_;
        const bool object = c == '{';
        if (!take(object ? '}' : ']')) {
          objects = objects << 1 | std::uint64_t{object};
          ++depth;
          if (object && !skip_key()) return false;
          continue;
        }
      } else if (!skip_scalar(c)) {
        return false;
      }
      // A value is whole: the containers it ends close, and the next member or element begins.
      for (;;) {
        if (depth == 0) return true;
        const bool object = (objects & 1) != 0;
        if (object) {
          const After after = comma_and_quote();
          if (after == After::fault || (after == After::key && !skip_key_after_quote()))
            return false;
          if (after == After::key) break;
        } else if (take(',')) {
          break;
        }
        if (!take(object ? '}' : ']')) return false;
        objects >>= 1;
        --depth;
      }
    }
  }
  // skip_value, with the strings, nulls, falses and plain objects that most skipped members hold
  // passed over in place.
  [[gnu::always_inline]] bool skip_member_value() {
    const char c = peek();
    if (c == '"') return skip_string_at_quote();
    if (c == 'n') return literal("null");
    if (c == 'f') return literal("false");
    if (c == '{' && skip_flat_object()) return true;
    return skip_any_value();
  }
  // A value's extent, checked as skip_value checks it.
  bool checked_extent(std::string_view& out) {
    const std::size_t start = (skip_space(), pos_);
    if (!skip_value()) return false;
    out = since(start);
    return true;
  }

 private:
  static constexpr std::size_t max_depth = 64;

  // Two bytes as a 16-bit load reads them from memory.
  static constexpr std::uint16_t pair(char first, char second) {
    const auto a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
    return static_cast<std::uint16_t>(std::endian::native == std::endian::little ? a | b << 8
                                                                                 : a << 8 | b);
  }
  // Whether the next two bytes are `two`, white space not skipped.
  bool at_pair(std::uint16_t two) const {
    std::uint16_t here;
    std::memcpy(&here, bytes_ + pos_, sizeof here);
    return here == two;
  }
  // A key's closing quote `size` bytes on, and its colon, taken: the two side by side at once.
  [[gnu::always_inline]] bool end_of_key(std::size_t size) {
    pos_ += size;
    if (at_pair(pair('"', ':'))) [[likely]] {
      pos_ += 2;
      return true;
    }
    if (bytes_[pos_] != '"') return false;
    ++pos_;
    return take(':');
  }

  // A string passed over, the cursor on its opening quote.
  [[gnu::always_inline]] bool skip_string_at_quote() {
    ++pos_;
    bool escaped;
    if (!to_closing_quote(escaped)) return false;
    ++pos_;
    return true;
  }
  // A key of a skipped object with its colon.
  [[gnu::always_inline]] bool skip_key() { return take('"') && skip_key_after_quote(); }
  [[gnu::always_inline]] bool skip_key_after_quote() {
    bool escaped;
    return to_closing_quote(escaped) && end_of_key(0);
  }
  // A string's bytes after its opening quote and its escapes, each checked as the reader checks
  // one; the cursor ends on its closing quote. Control characters are refused as the reader
  // refuses them.
  [[gnu::always_inline]] bool to_closing_quote(bool& escaped) {
    for (;;) {
      pos_ = stop_from(pos_);
      const char c = bytes_[pos_];
      if (c == '"') return true;
      if (c != '\\' || !escape()) return false;
      escaped = true;
    }
  }
  // An object, the cursor on its brace, whose members are written compactly and hold strings
  // with no escapes, literals and integers of no sign, as claude's usage records do: passed over
  // member by member with no state of the general loop, each checked as that loop checks it, the
  // cursor held in a local. False for any other object, the cursor left on its brace, which
  // skip_any_value then reads.
  bool skip_flat_object() {
    const char* const p = bytes_;
    std::size_t i = pos_ + 1;
    const auto at = [&](std::uint16_t two) {
      std::uint16_t here;
      std::memcpy(&here, p + i, sizeof here);
      return here == two;
    };
    // A string's closing quote, from its first byte on: false at an escape or a control byte.
    const auto string_end = [&] {
      i = stop_from(i);
      return p[i] == '"';
    };
    if (p[i] != '"') return false;
    for (;;) {
      // A key's stop is its closing quote exactly where the colon follows it.
      i = stop_from(i + 1);
      if (!at(pair('"', ':'))) return false;
      i += 2;
      const char c = p[i];
      if (c == '"') {
        ++i;
        if (!string_end()) return false;
        ++i;
      } else if (is_digit(c)) {
        // A leading zero is the number's only digit: a digit after it ends the fast way below.
        i = c == '0' ? i + 1 : digits_end(p, i);
      } else if (c == 'n' && word_at(p + i, "null")) {
        i += 4;
      } else if (c == 'f' && word_at(p + i, "false")) {
        i += 5;
      } else if (c == 't' && word_at(p + i, "true")) {
        i += 4;
      } else {
        return false;
      }
      // A number's fraction or exponent, white space and nested values end it here too.
      if (at(pair(',', '"'))) {
        ++i;
        continue;
      }
      if (p[i] != '}') return false;
      pos_ = i + 1;
      return true;
    }
  }
  // A value that is no object or array, `c` its first byte.
  bool skip_scalar(char c) {
    if (c == '"') return skip_string_at_quote();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
  // `word` at the cursor, compared at once.
  [[gnu::always_inline]] bool literal(LiteralWord word) {
    if (!word_at(bytes_ + pos_, word)) return false;
    pos_ += word.size;
    return true;
  }
  // Whether the copy's bytes at `p` begin with `word`, the padding's zeros at least readable
  // after them: one word loaded and compared, where a call would compare those of five.
  [[gnu::always_inline]] static bool word_at(const char* p, LiteralWord word) {
    std::uint64_t here;
    std::memcpy(&here, p, sizeof here);
    static_assert(sizeof here <= padding);
    return (here & word.mask) == word.bits;
  }
  // A number as JSON's grammar writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const char* const p = bytes_;
    std::size_t i = pos_;
    const auto digits = [&] {
      const std::size_t from = i;
      i = digits_end(p, i);
      return i > from;
    };
    const auto at = [&](char c) { return p[i] == c; };
    if (at('-')) ++i;
    if (at('0'))
      ++i;
    else if (!digits())
      return false;
    if (at('.')) {
      ++i;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i;
      if (at('+') || at('-')) ++i;
      if (!digits()) return false;
    }
    pos_ = i;
    return true;
  }

  // The zero bits below the lowest set one of `word`, which is not zero, as a count that needs no
  // widening: GCC widens the int of its own count with one more step on each string's end, where
  // the instruction gives the whole register (read as its older form, it counts the same for a
  // word that is not zero).
  static std::size_t zeros_below(std::uint64_t word) {
#if defined(__x86_64__) && defined(__GNUC__)
    std::size_t zeros;
    asm("tzcnt %1, %0" : "=r"(zeros) : "rm"(word) : "cc");
    return zeros;
#else
    return static_cast<unsigned>(std::countr_zero(word));
#endif
  }
  // The end of the run of digits at `i` of the copy `p` (whose zeros end any run): eight bytes to
  // a comparison where the processor keeps a word's first byte lowest.
  static std::size_t digits_end(const char* p, std::size_t i) {
    if constexpr (std::endian::native == std::endian::little) {
      for (;; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        // A byte is a digit exactly where its bits flipped by those of '0' read below ten: each
        // other byte gets its top bit set. A carry out of a byte only reaches the ones after it.
        const std::uint64_t flipped = word ^ 0x3030303030303030;
        const std::uint64_t others =
            ((flipped + 0x7676767676767676) | flipped) & 0x8080808080808080;
        if (others != 0) return i + zeros_below(others) / 8;
      }
    }
    while (is_digit(p[i])) ++i;
    return i;
  }

  // The text is read from a copy followed by zeros, `padding` of them at least, which the
  // scan's reads past the text's end meet: a zero is no byte any of them takes.
  static constexpr std::size_t padding = 64;
  // Where a string's bytes need attention is mapped for the whole text when the scan starts, a
  // bit a byte, in one pass over the copy: a string's end, or its next escape, is then a shift
  // and a bit scan away wherever it lies, however long the string. The zeros after the text
  // count as stops. Mapping the bytes also notes whether one above 0x7f is among them.
  static constexpr std::size_t window = 64;  // the bytes of a word of the map
  // The words of the map and the bytes of the copy held in place, enough for a text of 4 KiB; a
  // longer text's are allocated.
  static constexpr std::size_t words_held = 65;
  static constexpr std::size_t bytes_held = words_held * window + padding;

  // The first byte needing attention at `from` (at most the text's end) or after, or the text's
  // end: most strings end in the word of the map that holds their start, or the next one.
  [[gnu::always_inline]] std::size_t stop_from(std::size_t from) const {
    const std::size_t word = from / window;
    if (const std::uint64_t ahead = map_[word] >> (from % window)) [[likely]]
      return from + zeros_below(ahead);
    // No stop there: the text's end is further on, so the map has a word after this one.
    if (map_[word + 1] != 0) return (word + 1) * window + zeros_below(map_[word + 1]);
    return stop_in_words_from(word + 2);
  }
  // The first stop in the map's words from `word` on, out of line: there is one by the text's
  // end, if `word` is not past it.
  [[gnu::noinline]] std::size_t stop_in_words_from(std::size_t word) const {
    while (map_[word] == 0) ++word;
    return word * window + zeros_below(map_[word]);
  }
  // Copies the text, zeros after it, and maps the copy, the widest way the processor has.
  void copy_and_map() {
    const std::size_t words = text_.size() / window + 1;
    const std::size_t bytes = words * window + padding;
    if (bytes > bytes_held) {
      allocated_ = std::make_unique_for_overwrite<std::uint64_t[]>(words + bytes / 8);
      map_ = allocated_.get();
      bytes_ = reinterpret_cast<char*>(allocated_.get() + words);
    }
#if defined(VANTREL_LINE_SCAN_AVX2)
    if (wide_stops) [[likely]]
      return wide_copy_and_map();
#endif
    std::memcpy(bytes_, text_.data(), text_.size());
    std::memset(bytes_ + text_.size(), 0, bytes - text_.size());
    map_with<narrow_stops_of>(words);
  }
#if defined(VANTREL_LINE_SCAN_AVX2)
  // The copy made and mapped in one pass, 64 bytes at a time, each mapped as it is copied. The
  // word that holds the text's end is zeroed with the padding first, and then takes the text's
  // last 64 bytes, copied again over the ones before it: no byte past the text is read. Their
  // stops, moved down to the bytes of that word, are its map, the zeros after the text all stops.
  [[gnu::target("avx2")]] void wide_copy_and_map() {
    // In locals: the copy's bytes could alias the scan's members.
    const char* const text = text_.data();
    char* const bytes = bytes_;
    std::uint64_t* const map = map_;
    const std::size_t size = text_.size(), whole = size / window;
    __m256i any = _mm256_setzero_si256();
    // Two words a turn: the loop's own steps are then shared by 128 bytes.
#pragma GCC unroll 2
    for (std::size_t word = 0; word < whole; ++word)
      map[word] = wide_copy_stops_of(text + word * window, bytes + word * window, any);
    char* const last = bytes + whole * window;
    static_assert(window + padding == 4 * 32);
    for (std::size_t k = 0; k < 4; ++k) store_32(last + 32 * k, _mm256_setzero_si256());
    if (whole != 0) {
      const std::size_t rest = size - whole * window;  // the text's bytes in the last word
      const std::uint64_t stops =
          wide_copy_stops_of(text + size - window, bytes + size - window, any);
      // Two shifts: a text that ends a word has none of its bytes in the last.
      map[whole] = stops >> 1 >> (window - 1 - rest) | ~std::uint64_t{0} << rest;
    } else {
      std::memcpy(last, text, size);
      map[whole] = stops_among(load_32(last), load_32(last + 32), any);
    }
    high_ |= high_among(any);
  }
#endif
  // Maps the copy's first `words` words, each word's 64 bytes by `stops_of_64`.
  template <std::uint64_t (*stops_of_64)(const char*, unsigned&)>
  [[gnu::always_inline]] void map_with(std::size_t words) {
    unsigned high = 0;  // apart from the scan's own, which the map's words could alias
    for (std::size_t word = 0; word < words; ++word)
      map_[word] = stops_of_64(bytes_ + word * window, high);
    high_ |= high;
  }
  // One escape at its backslash, as the reader accepts one: a simple escape or "\u" and four
  // hex digits.
  bool escape() {
    const char c = bytes_[pos_ + 1];
    if (c == 'u') {
      for (std::size_t k = 2; k < 6; ++k)
        if (!is_hex(bytes_[pos_ + k])) return false;
      pos_ += 6;
      return true;
    }
    if (!is_simple_escape(c)) return false;
    pos_ += 2;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned high_ = 0;
  // The map (bit k of word w for byte 64 w + k) and the copy, held here or, for a long text,
  // allocated.
  std::uint64_t held_map_[words_held];
  alignas(window) char held_bytes_[bytes_held];
  std::unique_ptr<std::uint64_t[]> allocated_;
  std::uint64_t* map_ = held_map_;
  char* bytes_ = held_bytes_;
};

// The members of an object, each key's index among `names` handed to `member` (which reads its
// value). A key met twice, or one that `member` does not take, ends the scan; so does a key not
// among the names, unless `others_skipped` (for a record whose other keys the reader skips):
// those, and the names passed over, are then skipped as the reader skips them. A key with escapes
// ends the scan, since it could read as a name. Inlined: the loop is its record's whole scan, and
// its names and steps are then known where they are used.
template <bool others_skipped = false, std::size_t N, class Member>
[[gnu::always_inline]] inline bool members(Scan& s, const Names<N>& names, Member&& member);
// As members(), for a record that comes mostly in the order of its names from the first: its
// keys are read in that order while each is the next name, every step then known where it is
// written (no lookup of the name's bytes, no dispatch on its index, no key met twice), and from
// the first that is not, the general loop reads the rest. Each member's step is written once
// more: for the records read most.
template <bool others_skipped = false, std::size_t N, class Member>
[[gnu::always_inline]] inline bool ordered_members(Scan& s, const Names<N>& names, Member&& member);

// The general loop of the members after the key whose opening quote was taken, `seen` those read
// before it, `next` the name it is tried as first.
template <bool others_skipped, std::size_t N, class Member>
[[gnu::always_inline]] inline bool members_from(Scan& s, const Names<N>& names, Member& member,
                                                std::uint32_t seen, std::size_t next) {
  for (;;) {
    int field = -1;
    if (!s.key(names, field, next)) return false;
    if (others_skipped ? names.read(field) : field >= 0) {
      if ((seen & (1u << field)) || !member(field)) return false;
      seen |= 1u << field;
    } else if (!others_skipped || !s.skip_member_value()) {
      return false;
    }
    // The key after a name is tried as the next name first.
    next = names.after(static_cast<std::size_t>(field));
    switch (s.comma_and_quote()) {
      case Scan::After::key: continue;
      case Scan::After::end: return s.take('}');
      case Scan::After::fault: return false;
    }
  }
}

template <bool others_skipped, std::size_t N, class Member>
inline bool members(Scan& s, const Names<N>& names, Member&& member) {
  if (!s.take('{')) return false;
  // A first key, or else an empty object.
  if (!s.take('"')) return s.take('}');
  return members_from<others_skipped>(s, names, member, 0, 0);
}

// How a member read in order leaves the record: more to read, read whole, or a fault.
enum class InOrder { more, read, fault };
// Member `I`, when the key is that name, and the comma or the end after it: false for any step
// that does not go on to name I + 1, `outcome` then saying why.
template <bool others_skipped, std::size_t I, std::size_t N, class Member>
[[gnu::always_inline]] inline bool member_in_order(Scan& s, const Names<N>& names, Member& member,
                                                   InOrder& outcome) {
  if (!s.name_in_place(names, I)) return false;
  if (names.read(I) ? !member(static_cast<int>(I)) : !others_skipped || !s.skip_member_value()) {
    outcome = InOrder::fault;
    return false;
  }
  switch (s.comma_and_quote()) {
    case Scan::After::key: return true;
    case Scan::After::end: outcome = s.take('}') ? InOrder::read : InOrder::fault; return false;
    case Scan::After::fault: outcome = InOrder::fault; return false;
  }
  return false;
}
// The members in order from the first, `count` those taken.
template <bool others_skipped, std::size_t N, class Member, std::size_t... I>
[[gnu::always_inline]] inline InOrder members_in_order(Scan& s, const Names<N>& names,
                                                       Member& member, std::size_t& count,
                                                       std::index_sequence<I...>) {
  InOrder outcome = InOrder::more;
  count = 0;
  ((member_in_order<others_skipped, I>(s, names, member, outcome) && (count = I + 1, true)) && ...);
  return outcome;
}

template <bool others_skipped, std::size_t N, class Member>
inline bool ordered_members(Scan& s, const Names<N>& names, Member&& member) {
  if (!s.take('{')) return false;
  if (!s.take('"')) return s.take('}');
  std::size_t count;
  switch (
      members_in_order<others_skipped>(s, names, member, count, std::make_index_sequence<N>())) {
    case InOrder::read: return true;
    case InOrder::fault: return false;
    case InOrder::more: break;
  }
  return members_from<others_skipped>(s, names, member, names.read_among_first(count),
                                      count == N ? 0 : count);
}

// A list, each element read into a new one of `out` (a vector) by `element`.
template <class Vector, class Element>
inline bool list(Scan& s, Vector& out, Element&& element) {
  if (!s.take('[')) return false;
  if (s.take(']')) return true;
  do {
    if (!element(out.emplace_back())) return false;
  } while (s.take(','));
  return s.take(']');
}

// A value that null leaves absent; anything else is read into `out` by `read`.
template <class T, class Read>
inline bool nullable(Scan& s, std::optional<T>& out, Read&& read) {
  if (s.null()) {
    out.reset();
    return true;
  }
  return read(out.emplace());
}

inline bool wire_text(Scan& s, WireText& out) { return s.string(out.source, out.escaped); }

// Whether the scan took `text` whole: `read` it, to its end. Texts with bytes above 0x7f must be
// UTF-8, as the reader requires of every text it keeps; `utf8` says whether `text` is known to be.
inline bool taken_whole(Scan& s, bool read, std::string_view text, Utf8 utf8 = Utf8::unchecked) {
  return read && s.at_end() && (!s.saw_high() || utf8 == Utf8::checked || is_valid_utf8(text));
}

// A value that the reader reads into `out`, read by it from the value's extent.
template <class T>
inline bool read_by_reader(Scan& s, T& out) {
  std::string_view extent;
  return s.value_extent(extent) && !json::decode(extent, out);
}

}  // namespace vantrel::line_scan
