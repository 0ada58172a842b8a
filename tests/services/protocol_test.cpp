// The protocol helpers, by table. Built for Windows (run under Wine) and natively with sanitizers.
#include "services/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wendrake::services::protocol;
using nlohmann::json;

// The code of the std::runtime_error that `action` throws, "" when it returns, "other" for any
// other exception (the JSON library's own).
template <typename Action>
std::string CodeOf(Action&& action) {
  // The lambdas in the tables discard the result, so only whether and how the action throws is
  // measured.
  try {
    action();
    return "";
  } catch (nlohmann::json::exception const&) {
    // The rows marked "json" expect the JSON library's own parse or type errors to surface
    // unchanged.
    return "json";
  } catch (std::runtime_error const& error) {
    // The row's code is compared with what() itself, so the helpers must throw a
    // std::runtime_error whose message is exactly a code such as "invalid_base64".
    return error.what();
  } catch (...) {
    return "other";
  }
}

std::string Repeat(std::string const& piece, size_t count) {
  // A count of 0 gives the empty string.
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  } const cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  // Each group of three bytes becomes four characters and a short last group is padded with "=",
  // so one byte gives two characters plus "==". The last row shows the "/" alphabet, not the
  // URL-safe one.
  for (Case const& c : cases) EXPECT_EQ(base64(c.bytes.data(), c.bytes.size()), c.text) << c.text;
}

TEST(Unbase64, AcceptsOnlyCanonicalText) {
  // 32 bytes are ten full groups plus two bytes, so 11 groups, 44 characters, one "=".
  std::string const bytes32(32, '\x5a');
  std::string const text32 = base64(bytes32.data(), bytes32.size());  // 44 characters, one "="
  struct Case {
    std::string text;
    uint64_t maximum;
    std::string code;
  } const cases[] = {
      {"Zm9vYmFy", 6, ""},
      {"Zg==", 1, ""},
      {text32, 32, ""},
      {"", 10, "invalid_base64"},
      {"Zm9", 10, "invalid_base64"},
      {"Zm9vY", 10, "invalid_base64"},
      // 44 characters without padding decode to 33 bytes: too many for 32.
      {Repeat("WlpaWlpa", 5) + "WlpY", 32, "noncanonical_base64"},
      {Repeat("A", 48), 32, "invalid_base64"},
      {"QR==", 1, "noncanonical_base64"},  // padding bits set
      {"Zm9=", 2, "noncanonical_base64"},
      {"=Zm9", 10, "invalid_base64"},
      {"Z=m9", 10, "invalid_base64"},
      {"Zg==Zm9v", 10, "invalid_base64"},  // "=" before the last group
      {"Zm=v", 10, "invalid_base64"},      // a third "=" needs a fourth
      {"Zm9v\nZm9v", 10, "invalid_base64"},
      {"Zm9 vYmF", 10, "invalid_base64"},
      {"Zm9v Zm9", 10, "invalid_base64"},
      {"-_-_", 10, "invalid_base64"},
      {"Zm9v-A==", 10, "invalid_base64"},
      {"Zm9v_A==", 10, "invalid_base64"},
      {"Zm9vYmFy", 5, "noncanonical_base64"},  // 8 characters fit 6 bytes, but only 5 are allowed
      {"Zm9vYmFy", 3, "invalid_base64"},
      {"Zg==", 0, "invalid_base64"},
      {std::string("Zm\0v", 4), 10, "invalid_base64"},
  };
  for (Case const& c : cases) {
    // The rows fit a length bound of 4 * ceil(maximum / 3) characters. With maximum 3 only 4
    // characters fit, so "Zm9vYmFy" is invalid. With maximum 5, 8 characters fit but decode to 6
    // bytes, so it is noncanonical. The 44-character rows against 32 follow the same split.
    EXPECT_EQ(CodeOf([&] { unbase64(c.text, c.maximum); }), c.code) << c.text << " max " << c.maximum;
  }
  // The accepting rows only check that nothing is thrown; these two check the decoded bytes.
  EXPECT_EQ(unbase64(text32, 32), std::vector<uint8_t>(32, 0x5a));
  EXPECT_EQ(unbase64("//4A", 3), (std::vector<uint8_t>{0xff, 0xfe, 0x00}));
}

TEST(Unbase64, HugeMaximumDoesNotOverflowTheBound) {
  // Rounding the bound up, as in (maximum + 2) / 3 * 4, would wrap for each of these three values;
  // an 8-character text must still decode.
  uint64_t const huge = std::numeric_limits<uint64_t>::max();
  for (uint64_t maximum : {huge, huge - 1, huge - 2}) {
    EXPECT_EQ(unbase64("Zm9vYg==", maximum), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  }
}

TEST(Unbase64, RoundTripsEveryLengthUpToTwoGroups) {
  std::string bytes;
  // Lengths 1 to 8 give each padding case, none, one or two "=", twice over. Passing the exact
  // length as the maximum tests the tightest bound that must still accept.
  for (int n = 1; n <= 8; ++n) {
    bytes += static_cast<char>(0xF0 + n);
    // Each pass appends one byte, from 0xF1 to 0xF8, so every length from 1 to 8 is encoded and
    // decoded.
    std::vector<uint8_t> const decoded = unbase64(base64(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
  }
}

TEST(Parse, RefusesWhatIsNotOneStrictObject) {
  struct Case {
    std::string text;
    uint64_t maximum;
    std::string code;
  } const cases[] = {
      {R"({"a":1})", 100, ""},
      {R"(  {"a":1}  )", 100, ""},
      {R"({"a":1})", 7, ""},
      {R"({"a":1})", 6, "json_size"},
      {"", 100, "json_size"},
      {"[1,2]", 100, "json_object_required"},
      {"1", 100, "json_object_required"},
      {R"("text")", 100, "json_object_required"},
      {R"({"a":1,"a":2})", 100, "duplicate_json_key"},
      {R"({"a":1,"\u0061":2})", 100, "duplicate_json_key"},
      // A duplicate inside a nested object is refused ...
      {R"({"outer":{"k":1,"k":2}})", 100, "duplicate_json_key"},
      {R"({"list":[{"k":1,"k":1}]})", 100, "duplicate_json_key"},
      {R"({"a":{"b":{"c":1}},"a":0})", 100, "duplicate_json_key"},
      // ... while the same key in sibling or nested objects is not.
      {R"({"k":{"k":{"k":1}}})", 100, ""},
      {R"({"list":[{"k":1},{"k":2}]})", 100, ""},
      {R"({"x":{"k":1},"y":{"k":2}})", 100, ""},
      {R"({"a":1} {"b":2})", 100, "json"},
      {R"({"a":1} x)", 100, "json"},
      {R"({"a":1}// note)", 100, "json"},
      {R"({/* note */"a":1})", 100, "json"},
      {R"({"a":1,})", 100, "json"},
      {"{\"a\":\"\xC0\x80\"}", 100, "json"},
      {"{\"a\":\"\xED\xA0\x80\"}", 100, "json"},
      {R"({"a":"\ud800"})", 100, "json"},
      // The library would end its input at a NUL byte and accept what stands before it.
      {std::string("{}\0", 3), 100, "json"},
      {std::string("{\"a\":1}\0", 8), 100, "json"},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), 100, "json"},
      {std::string("{\"a\":1}\0\xFF garbage", 17), 100, "json"},
      {std::string("{\"a\":\"x\0y\"}", 11), 100, "json"},
      {std::string("\0{}", 3), 100, "json"},
  };
  for (Case const& c : cases) EXPECT_EQ(CodeOf([&] { parse(c.text, c.maximum); }), c.code) << c.text;
  // Accepting the sibling objects must also keep both; the second one's value is read back.
  EXPECT_EQ(parse(R"({"list":[{"k":1},{"k":2}]})", 100)["list"][1]["k"], 2);
}

TEST(Scalars, DecodesStrictUtf8) {
  // The shared decoder's own suite runs every strict UTF-8 case; these rows show that scalars uses
  // it and, unlike the system's other checks, accepts U+0000.
  struct Case {
    std::string text;
    // Rows that expect a refusal leave this empty and check only the "invalid_utf8" code.
    std::vector<char32_t> points;  // empty with `refused`
    bool refused;
  } const cases[] = {
      {"", {}, false},
      {std::string("a\0b", 3), {U'a', 0, U'b'}, false},
      {"\xE4\xB8\xAD\xF0\x90\x80\x80", {0x4E2D, 0x10000}, false},
      {"\xED\xA0\x80", {}, true},
  };
  for (Case const& c : cases) {
    // Refused rows compare the thrown code, the others the decoded code points. An embedded NUL
    // must come back as point 0.
    if (c.refused) {
      EXPECT_EQ(CodeOf([&] { scalars(c.text); }), "invalid_utf8") << testing::PrintToString(c.text);
    } else {
      EXPECT_EQ(scalars(c.text), c.points) << testing::PrintToString(c.text);
    }
  }
}

TEST(ValidateText, BoundsAndBlankness) {
  // The rows accept 2000 three-byte characters and refuse 2001. Text of only whitespace, the
  // listed space and separator characters, is refused as blank, while the zero-width and
  // byte-order characters are not. A NUL is refused as invalid_text, but bad UTF-8 as
  // invalid_utf8.
  struct Case {
    std::string text;
    std::string code;
  } const cases[] = {
      {"a", ""},
      {Repeat("\xE4\xB8\xAD", 2000), ""},
      {Repeat("\xE4\xB8\xAD", 2001), "invalid_text"},
      {Repeat("a", 1999) + "\xF0\x9F\x98\x80", ""},
      {"", "invalid_text"},
      {"  ", "invalid_text"},
      {"\xE3\x80\x80\xE3\x80\x80", "invalid_text"},  // only U+3000
      {"\t\n\v\f\r\x1C\x1D\x1E\x1F \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F",
       "invalid_text"},
      {"\xE2\x80\x8B", ""},  // U+200B is not blank
      {"\xE1\xA0\x8E", ""},  // U+180E
      {"\xEF\xBB\xBF", ""},  // U+FEFF
      {std::string("a\0", 2), "invalid_text"},
      {"a\xC0\x80", "invalid_utf8"},
  };
  for (Case const& c : cases) {
    // Only the first 40 bytes are printed, so the long rows do not flood the failure message.
    EXPECT_EQ(CodeOf([&] { validate_text(c.text); }), c.code) << testing::PrintToString(c.text.substr(0, 40));
  }
}

TEST(Paragraphs, CutsAtEverySeparator) {
  using List = std::vector<std::string>;
  // n separators give n + 1 pieces, so empty text is one empty piece and a trailing separator adds
  // a final empty one. "\r\n" counts as one separator, but "\n\r" counts as two. Vertical tab,
  // form feed and the two-byte sequence do not cut.
  struct Case {
    std::string text;
    List pieces;
  } const cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"\n", {"", ""}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r", {"a", ""}},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", {"a", "b", "c"}},
      {"a\xC2\x85" "b", {"a\xC2\x85" "b"}},
      {"a\vb\fc", {"a\vb\fc"}},
      {"\xE4\xB8\xAD\r\n\r\n\xE6\x96\x87", {"\xE4\xB8\xAD", "", "\xE6\x96\x87"}},
  };
  for (Case const& c : cases) EXPECT_EQ(paragraphs(c.text), c.pieces) << testing::PrintToString(c.text);
  // Bad UTF-8 after a separator is still refused, so the whole text is checked, not only the first
  // piece.
  EXPECT_EQ(CodeOf([] { paragraphs("a\n\xFF"); }), "invalid_utf8");
}

TEST(Translation, ChecksEachParagraphAgainstTheSource) {
  // The reply must hold one answer per source paragraph. Each answer must be blank exactly where
  // its source paragraph is blank and contain no separator or NUL. The answers are joined with
  // "\n". A full-width space counts as blank, so it may stand for an empty source paragraph.
  struct Case {
    std::string source;
    json reply;
    std::string code;
    std::string text;
  } const cases[] = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD", json::parse(R"({"result":{"paragraphs":["hello"]}})"), "", "hello"},
      // The second source paragraph is blank, so must the second answer be.
      {"\xE4\xBD\xA0\n ", json::parse(R"({"result":{"paragraphs":["you"," "]}})"), "", "you\n "},
      {"\xE4\xBD\xA0\n ", json::parse(R"({"result":{"paragraphs":["you","me"]}})"), "invalid_answer", ""},
      {"\xE4\xBD\xA0\n\xE5\xA5\xBD", json::parse(R"({"result":{"paragraphs":["you",""]}})"), "invalid_answer", ""},
      // Blank parity for an empty middle paragraph.
      {"a\n\nb", json::parse(R"({"result":{"paragraphs":["A","","B"]}})"), "", "A\n\nB"},
      {"a\n\nb", json::parse(R"({"result":{"paragraphs":["A","\u3000","B"]}})"), "", "A\n\xE3\x80\x80\nB"},
      {"a\n\nb", json::parse(R"({"result":{"paragraphs":["A","x","B"]}})"), "invalid_answer", ""},
      {"a\n\nb", json::parse(R"({"result":{"paragraphs":["A","B"]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":["x\ny"]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":["x\r"]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":["x\u2028y"]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":["x\u0000"]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":[1]}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":"x"}})"), "invalid_answer", ""},
      {"a", json::parse(R"({"result":{"paragraphs":[]}})"), "invalid_answer", ""},
      {"a", json{{"result", {{"paragraphs", json::array({"\xFF"})}}}}, "invalid_answer", ""},
      {"a", json::parse(R"({"result":{}})"), "json", ""},
      {"a", json::parse(R"({"result":[]})"), "json", ""},
      {"a", json::parse(R"({"other":1})"), "json", ""},
      {"a\xFF", json::parse(R"({"result":{"paragraphs":["x"]}})"), "invalid_utf8", ""},
  };
  for (Case const& c : cases) {
    // It stays "" when translation throws, since the assignment never runs; the failing rows
    // expect exactly that.
    std::string text;
    // The replace handler is needed because one reply holds the invalid byte 0xFF, and dumping it
    // with the default strict handler would throw while printing the message.
    EXPECT_EQ(CodeOf([&] { text = translation(c.reply, c.source); }), c.code) << c.reply.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(text, c.text) << c.reply.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

TEST(SigningBytes, WritesTheExactMessageAndRefusesBadInput) {
  // The accepted nonce is 32 lowercase hex characters, and the digest 64, built from four copies
  // of the 16 hex digits.
  std::string const nonce(32, 'a');
  std::string const digest = Repeat("0123456789abcdef", 4);
  // Six fields are joined by "\n" with no trailing newline: label, "POST", path, decimal
  // timestamp, nonce and digest. A timestamp of 0 is written as "0".
  EXPECT_EQ(signing_bytes("/v1/learning", 0, nonce, digest),
            "wendrake-cloud-v1\nPOST\n/v1/learning\n0\n" + nonce + "\n" + digest);
  EXPECT_EQ(signing_bytes("/v1/learning", 1700000000, nonce, digest),
            "wendrake-cloud-v1\nPOST\n/v1/learning\n1700000000\n" + nonce + "\n" + digest);

  struct Case {
    std::string path;
    int64_t timestamp;
    std::string nonce;
    std::string digest;
  } const refused[] = {
      {"/v1/other", 0, nonce, digest},
      {"/wendrake-cloud/v1/learning", 0, nonce, digest},
      {"/v1/learning", -1, nonce, digest},
      {"/v1/learning", std::numeric_limits<int64_t>::min(), nonce, digest},
      {"/v1/learning", 0, std::string(31, 'a'), digest},
      {"/v1/learning", 0, std::string(33, 'a'), digest},
      {"/v1/learning", 0, "A" + std::string(31, 'a'), digest},
      {"/v1/learning", 0, "g" + std::string(31, 'a'), digest},
      {"/v1/learning", 0, nonce, digest.substr(1)},
      {"/v1/learning", 0, nonce, "F" + digest.substr(1)},
  };
  // Each row breaks one rule: a path other than "/v1/learning", a negative timestamp, a nonce not
  // exactly 32 lowercase hex digits, or a digest not exactly 64. Every such row must throw the
  // same single code.
  for (Case const& c : refused) {
    EXPECT_EQ(CodeOf([&] { signing_bytes(c.path, c.timestamp, c.nonce, c.digest); }), "invalid_signing_input")
        << c.path << " " << c.timestamp << " " << c.nonce << " " << c.digest;
  }
}

TEST(DeviceNamespace, IsTheTwentySevenByteLabel) {
  // The size is checked apart from the text, so an extra byte such as a NUL would be caught.
  EXPECT_EQ(DeviceNamespace.size(), 27u);
  EXPECT_EQ(std::string(DeviceNamespace), "wendrake.windows.device.v1:");
}

}  // namespace
