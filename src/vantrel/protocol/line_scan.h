// The pieces of the fast paths of agent line reading: a cursor that takes only what it reads
// exactly as the JSON reader does, and the record and value steps built on it. Every step returns
// false for what it does not take, and the caller then leaves the line to the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vantrel/json/json.h"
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
// Whether `text` starts with `name`, compared inline: names are a few bytes long.
inline bool starts_with(std::string_view text, std::string_view name) {
  for (std::size_t k = 0; k < name.size(); ++k)
    if (text[k] != name[k]) return false;
  return true;
}
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over the line. Every step returns false for what it does not take.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  bool saw_high() const { return high_ != 0; }
  std::size_t pos() const { return pos_; }
  // Back to `pos`, an earlier position, to read its value another way.
  void rewind(std::size_t pos) { pos_ = pos; }
  std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

  void skip_space() {
    // Compact JSON has none: the first byte usually ends the run.
    if (pos_ < text_.size() && !is_space(text_[pos_])) [[likely]]
      return;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  // The next byte after white space, not consumed; 0 at the end.
  char peek() {
    if (pos_ < text_.size() && !is_space(text_[pos_])) [[likely]]
      return text_[pos_];
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool take(char c) {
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
    for (;;) {
      pos_ += plain_run(text_.data() + pos_, text_.size() - pos_);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '"') break;
      if (c != '\\' || !escape()) return false;
      escaped = true;
    }
    source = text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }
  // The index of the key at hand among `names`, taken with the colon after it, or -1. A key
  // that reads as one of the names only through escapes is not taken: the names hold no quote
  // or backslash, so the key's source is the name itself when it is one. The names are tried
  // from `first` on, round: given in the order codex writes them, the key after a name is
  // mostly the next one.
  template <std::size_t N>
  int key(const std::string_view (&names)[N], std::size_t first) {
    if (peek() != '"') return -1;
    const std::string_view rest = text_.substr(pos_ + 1);
    for (std::size_t tried = 0, i = first; tried < N; ++tried, i = i + 1 == N ? 0 : i + 1) {
      const std::string_view name = names[i];
      // Most names differ from the key in their first byte or the byte after them already.
      if (rest.size() <= name.size() || rest[0] != name[0] || rest[name.size()] != '"' ||
          !starts_with(rest, name))
        continue;
      pos_ += name.size() + 2;
      return take(':') ? static_cast<int>(i) : -1;
    }
    return -1;
  }
  bool null() {
    if (peek() != 'n' || text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }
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
  bool word(std::string_view& out) {
    bool escaped = false;
    return string(out, escaped) && !escaped;
  }
  // A key, without escapes, taken with the colon after it.
  bool key_word(std::string_view& key) { return word(key) && take(':'); }
  bool boolean(bool& out) {
    const char c = peek();
    if (c == 't' && text_.substr(pos_, 4) == "true") {
      pos_ += 4;
      out = true;
      return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
      pos_ += 5;
      out = false;
      return true;
    }
    return false;
  }
  // Passes over one value, checked as the reader checks a value it skips: its syntax whole
  // (strings as above, numbers by JSON's grammar, members and elements with their separators),
  // nested no deeper than `depth_left`.
  bool skip_value(std::size_t depth_left = 64) {
    const char c = peek();
    if (c == '"') {
      std::string_view ignored;
      bool escaped;
      return string(ignored, escaped);
    }
    if (c == '{' || c == '[') {
      if (depth_left == 0) return false;
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (take(close)) return true;
      do {
        std::string_view key;
        bool escaped;
        if (c == '{' && !(string(key, escaped) && take(':'))) return false;
        if (!skip_value(depth_left - 1)) return false;
      } while (take(','));
      return take(close);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return null();
    return number();
  }
  // A value's extent, checked as skip_value checks it.
  bool checked_extent(std::string_view& out) {
    const std::size_t start = (skip_space(), pos_);
    if (!skip_value()) return false;
    out = since(start);
    return true;
  }

 private:
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // A number as JSON's grammar writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    const auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
    if (at('-')) ++pos_;
    if (at('0'))
      ++pos_;
    else if (!digits())
      return false;
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // The run of bytes that need no attention inside a string, sixteen at a time where it can;
  // notes whether the blocks it read held a byte above 0x7f.
  std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
      high |= static_cast<unsigned>(_mm_movemask_epi8(v));
      if (const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
        high_ |= high;
        return i + static_cast<std::size_t>(__builtin_ctz(stops));
      }
    }
#endif
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c & 0x80;
    }
    high_ |= high;
    return i;
  }
  // One escape at its backslash, as the reader accepts one: a simple escape or "\u" and four
  // hex digits.
  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    const char c = text_[pos_ + 1];
    if (c == 'u') {
      if (pos_ + 6 > text_.size()) return false;
      for (std::size_t k = 2; k < 6; ++k)
        if (!is_hex(text_[pos_ + k])) return false;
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
};

// The index of `key` among `names`, or -1; tried from `first` on, round, as Scan::key does.
template <std::size_t N>
inline int index_of(const std::string_view (&names)[N], std::string_view key, std::size_t first) {
  for (std::size_t tried = 0, i = first; tried < N; ++tried, i = i + 1 == N ? 0 : i + 1)
    if (names[i].size() == key.size() && names[i][0] == key[0] && names[i] == key)
      return static_cast<int>(i);
  return -1;
}

// The members of an object, each key's index among `names` handed to `member` (which reads its
// value). A key met twice, or one that `member` does not take, ends the scan; so does a key not
// among the names, unless `others_skipped` (for a record whose other keys the reader skips):
// those are then skipped as the reader skips them, and a key with escapes ends the scan, since
// it could read as a name.
template <bool others_skipped = false, std::size_t N, class Member>
inline bool members(Scan& s, const std::string_view (&names)[N], Member&& member) {
  static_assert(N <= 32);
  if (!s.take('{')) return false;
  if (s.take('}')) return true;
  std::uint32_t seen = 0;
  std::size_t next = 0;
  do {
    int field = -1;
    if constexpr (others_skipped) {
      std::string_view key;
      if (!s.key_word(key)) return false;
      if (!key.empty()) field = index_of(names, key, next);
      if (field < 0) {
        if (!s.skip_value()) return false;
        continue;
      }
    } else {
      field = s.key(names, next);
    }
    if (field < 0 || (seen & (1u << field)) || !member(field)) return false;
    seen |= 1u << field;
    next = static_cast<std::size_t>(field) + 1 == N ? 0 : static_cast<std::size_t>(field) + 1;
  } while (s.take(','));
  return s.take('}');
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

// A value that the reader reads into `out`, read by it from the value's extent.
template <class T>
inline bool read_by_reader(Scan& s, T& out) {
  std::string_view extent;
  return s.value_extent(extent) && !json::decode(extent, out);
}

}  // namespace vantrel::line_scan
