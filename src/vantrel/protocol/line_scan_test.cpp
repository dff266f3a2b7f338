// Tests of the line scans' key table: a key is found as a name only when it is that name byte for
// byte, whatever its length and wherever it differs.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "vantrel/protocol/line_scan.h"

namespace vantrel::line_scan {
namespace {

// Names of every width the table compares in its own way: up to eight bytes, sixteen, 24, 32.
constexpr std::array<std::string_view, 11> texts{"a",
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

// `key` looked up as a line's key is, followed by its quote and more of the line: by itself, and
// as the name expected at that place.
void expect_found_as(const std::string& key, int index) {
  const std::string line = key + R"(":"a value long enough"})";
  EXPECT_EQ(names.find(line.data(), key.size(), line.size()), index) << key;
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(names.at(i, line.data(), line.size()), static_cast<int>(i) == index) << key;
}

TEST(Names, FindsANameOnlyWhenEveryByteMatches) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name(texts[i]);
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

}  // namespace
}  // namespace vantrel::line_scan
