#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "ime/learning_channel.h"

namespace wendrake::ime {
namespace {

constexpr char kStream[] = "0123456789abcdef0123456789abcdef";

struct PacketCase {
  char const* name;
  std::string type;
  std::string stream;
  uint64_t generation;
  std::string text;
  int32_t x;
  int32_t y;
  std::string expected;  // empty: refused
};

std::string Expect(std::string const& type, std::string const& generation, std::string const& text,
                   std::string const& x, std::string const& y) {
  return R"({"v":2,"type":")" + type + R"(","stream":")" + kStream + R"(","generation":)" + generation +
         R"(,"text":")" + text + R"(","x":)" + x + R"(,"y":)" + y + "}";
}

class PacketTable : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTable, BuildsExactBytesOrRefuses) {
  auto const& c = GetParam();
  EXPECT_EQ(Packet(c.type, c.stream, c.generation, c.text, c.x, c.y), c.expected);
}

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr uint64_t kMaxGeneration = std::numeric_limits<uint64_t>::max();

std::string const kHello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好

INSTANTIATE_TEST_SUITE_P(
    Packet, PacketTable,
    ::testing::Values(
        PacketCase{"reference", "sentence", kStream, 7, kHello + "\"\\\t", 12, 34,
                   R"({"v":2,"type":"sentence","stream":"0123456789abcdef0123456789abcdef","generation":7,)"
                   R"("text":")" +
                       kHello + R"(\"\\\u0009","x":12,"y":34})"},
        PacketCase{"controls_and_del", "preedit", kStream, 1,
                   "\x01\x1F\x7F"
                   "a\nb\r",
                   0, 20,
                   Expect("preedit", "1",
                          "\\u0001\\u001f\x7F"
                          "a\\u000ab\\u000d",
                          "0", "20")},
        PacketCase{"reset_empty", "reset", kStream, 3, "", 5, 6, Expect("reset", "3", "", "5", "6")},
        PacketCase{"preedit_empty", "preedit", kStream, 4, "", 5, 6, Expect("preedit", "4", "", "5", "6")},
        PacketCase{"negative_point", "sentence", kStream, 2, "a", -1, -250, Expect("sentence", "2", "a", "-1", "-250")},
        PacketCase{"extreme_point", "sentence", kStream, 2, "a", kMin, kMax,
                   Expect("sentence", "2", "a", "-2147483648", "2147483647")},
        PacketCase{"largest_generation", "sentence", kStream, kMaxGeneration, "a", 0, 0,
                   Expect("sentence", "18446744073709551615", "a", "0", "0")},
        PacketCase{"generation_zero", "sentence", kStream, 0, "a", 0, 0, Expect("sentence", "0", "a", "0", "0")},
        PacketCase{
            "edges_of_unicode", "sentence", kStream, 9,
            "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\xC2\x80", 0, 0,
            Expect("sentence", "9", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\xC2\x80", "0", "0")},
        PacketCase{"text_4096", "sentence", kStream, 1, std::string(4096, 'a'), 0, 0,
                   Expect("sentence", "1", std::string(4096, 'a'), "0", "0")},
        PacketCase{"text_4096_all_escaped", "sentence", kStream, 1, std::string(4096, '\x1F'), 0, 0,
                   [] {
                     std::string escaped;
                     for (int i = 0; i < 4096; ++i) escaped += "\\u001f";
                     return Expect("sentence", "1", escaped, "0", "0");
                   }()},

        PacketCase{"type_capitalised", "Sentence", kStream, 1, "a", 0, 0, ""},
        PacketCase{"type_empty", "", kStream, 1, "a", 0, 0, ""},
        PacketCase{"type_trailing_blank", "reset ", kStream, 1, "", 0, 0, ""},
        PacketCase{"stream_upper_case", "sentence", "0123456789ABCDEF0123456789ABCDEF", 1, "a", 0, 0, ""},
        PacketCase{"stream_31", "sentence", std::string(kStream).substr(1), 1, "a", 0, 0, ""},
        PacketCase{"stream_33", "sentence", std::string(kStream) + "0", 1, "a", 0, 0, ""},
        PacketCase{"stream_empty", "sentence", "", 1, "a", 0, 0, ""},
        PacketCase{"stream_not_hex", "sentence", "0123456789abcdef0123456789abcdeg", 1, "a", 0, 0, ""},
        // One strict UTF-8 row; the shared decoder's suite has them all.
        PacketCase{"surrogate", "sentence", kStream, 1, "\xED\xA0\x80", 0, 0, ""},
        PacketCase{"nul", "sentence", kStream, 1, std::string("a\0b", 3), 0, 0, ""},
        PacketCase{"text_4097", "sentence", kStream, 1, std::string(4097, 'a'), 0, 0, ""},
        PacketCase{"reset_with_text", "reset", kStream, 1, "a", 0, 0, ""}),
    [](auto const& info) { return std::string(info.param.name); });

// The GUID's bytes in memory order: the version-4 nibble, the high half of Data3's
// second byte in memory, lands at character 14 (printed GUID order would put it at 12).
TEST(NewStreamId, IsThirtyTwoLowerHexDigitsInMemoryOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string const id = NewStreamId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_FALSE(Packet("reset", id, 1, "", 0, 0).empty());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace wendrake::ime
