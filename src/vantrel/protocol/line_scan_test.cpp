// Tests of the line scans' pieces: the key table finds a key as a name only when it is that name
// byte for byte, whatever its length and wherever it differs; 64 bytes are mapped to the bytes a
// string needs attention for the same way on every processor.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/protocol/line_scan.h"

namespace vantrel::line_scan {
namespace {

// Names of every width the table compares in its own way: up to eight bytes, sixteen, 24, 32.
constexpr Names names{"a",
                      "type",
                      "thinking",
                      "tool_use_id",
                      "is_error_of",
                      "sender_thread_id",
                      "aggregated_output",
                      "cache_read_input_tokens",
                      "cache_creation_tokens_all",
                      "cache_creation_input_tokens",
                      "a_name_of_the_longest_length_32b"};
constexpr std::size_t count = 11;

// `key` looked up as a line's key is, followed by its quote and more of the line: by itself, and
// as the name expected at that place.
void expect_found_as(const std::string& key, int index) {
  const std::string line = key + R"(":"a value long enough"})";
  EXPECT_EQ(names.find(line.data(), key.size(), line.size()), index) << key;
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(names.at(i, line.data(), line.size()), static_cast<int>(i) == index) << key;
}

TEST(Names, FindsANameOnlyWhenEveryByteMatches) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name(names.name(i));
    expect_found_as(name, static_cast<int>(i));
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string other = name;
      other[at] = other[at] == 'x' ? 'y' : 'x';
      expect_found_as(other, -1);
    }
    expect_found_as(name + "s", -1);
    expect_found_as(name.substr(0, name.size() - 1), -1);
  }
}

#if defined(VANTREL_LINE_SCAN_AVX2)
// The scan's 32-byte way over 64 bytes, copied to `to`, with the high-byte note as a plain number.
[[gnu::target("avx2")]] std::uint64_t wide_copy_stops(const char* from, char* to, unsigned& high) {
  __m256i any = _mm256_setzero_si256();
  const std::uint64_t stops = wide_copy_stops_of(from, to, any);
  high = high_among(any);
  return stops;
}
#endif

// Every byte value at every place of the 64, among plain bytes and among others of its kind: the
// stops (a quote, a backslash, a control byte) and whether a byte above 0x7f is there, read 16
// bytes at a time and, where the processor has it, 32 (copying them on the way, as the scan does).
TEST(StopsOf, MarksTheBytesAStringNeedsAttentionFor) {
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool stop = byte == '"' || byte == '\\' || value < 0x20;
    for (std::size_t place = 0; place < 64; ++place) {
      for (const char around : {'a', byte}) {
        std::string bytes(64, around);
        bytes[place] = byte;
        std::uint64_t expected = 0;
        for (std::size_t k = 0; k < 64; ++k)
          if (bytes[k] == byte ? stop : false) expected |= std::uint64_t{1} << k;
        unsigned narrow_high = 0;
        EXPECT_EQ(narrow_stops_of(bytes.data(), narrow_high), expected) << value << " " << place;
        EXPECT_EQ(narrow_high != 0, value > 0x7f) << value;
#if defined(VANTREL_LINE_SCAN_AVX2)
        if (!wide_stops) continue;
        unsigned wide_high = 0;
        std::string copy(64, '\0');
        EXPECT_EQ(wide_copy_stops(bytes.data(), copy.data(), wide_high), expected)
            << value << " " << place;
        EXPECT_EQ(wide_high != 0, value > 0x7f) << value;
        EXPECT_EQ(copy, bytes);
#endif
      }
    }
  }
}

// A line of every length up to past two words: the map of its last, partly filled word finds a
// string's stops there (a backslash, its closing quote, the text's end for one never closed), and
// a byte above 0x7f anywhere in it is noted, wherever the text ends within the word.
TEST(Scan, FindsAStringsStopsWhereverTheTextEnds) {
  for (std::size_t size = 0; size < 200; ++size) {
    const std::string body(size, 'a');
    std::string_view source;
    bool escaped = false;
    {
      const std::string text = '"' + body + '"';
      Scan s(text);
      EXPECT_TRUE(s.string(source, escaped) && s.at_end()) << size;
      EXPECT_EQ(source, body);
      EXPECT_FALSE(escaped || s.saw_high());
    }
    {
      const std::string text = '"' + body + "\\\\\"";
      Scan s(text);
      EXPECT_TRUE(s.string(source, escaped) && s.at_end()) << size;
      EXPECT_EQ(source, body + "\\\\");
      EXPECT_TRUE(escaped);
    }
    {
      const std::string text = '"' + body;
      Scan s(text);
      EXPECT_FALSE(s.string(source, escaped)) << size;
    }
    {
      const std::string text = '"' + body + "\xc3\xa9\"";
      Scan s(text);
      EXPECT_TRUE(s.string(source, escaped) && s.at_end() && s.saw_high()) << size;
    }
  }
}

}  // namespace
}  // namespace vantrel::line_scan
