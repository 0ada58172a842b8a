// The release manager's signed documents, by table: the envelope, the manifest, the feed, the text rule
// and the version grammar. Built for Windows (run under Wine) and natively with sanitizers.
#include "services/release/documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/version.h"
#include "services/protocol.h"
#include "tests/support/release_signer.h"
#include "tests/support/version_cases.h"

namespace {

using namespace wendrake::services::release;
using nlohmann::json;
namespace signer = wendrake::testing::release;

constexpr int64_t kNow = 1800000000;

// The code of the std::runtime_error that `action` throws, "" when it returns, "json" for an
// exception of the JSON library.
template <typename Action>
std::string CodeOf(Action&& action) {
  try {
    action();
    return "";
  } catch (json::exception const&) {
    return "json";
  } catch (std::runtime_error const& error) {
    return error.what();
  }
}

std::string Base64(std::string const& bytes) { return wendrake::services::protocol::base64(bytes.data(), bytes.size()); }
std::string Base64(std::vector<uint8_t> const& bytes) {
  return wendrake::services::protocol::base64(bytes.data(), bytes.size());
}

// `base` with the members of `changes` set.
json With(json base, json const& changes) {
  base.update(changes);
  return base;
}

struct Change {
  char const* name;
  std::function<void(json&)> change;
  std::string code;  // "" when the document must pass
};

TEST(VerifiedPayload, AcceptsOnlyTwoStringMembersWithAVerifyingSignature) {
  std::string const payload = signer::Manifest(kNow).dump();
  std::array<uint8_t, 64> const signatureArray = signer::Sign(payload);
  std::vector<uint8_t> const signature(signatureArray.begin(), signatureArray.end());
  json const good{{"payload", Base64(payload)}, {"signature", Base64(signature)}};
  std::string flipped = payload;
  flipped[10] ^= 0x01;

  struct Case {
    char const* name;
    std::string text;
    std::string code;
    std::string key = wendrake::kPublicKey;
    bool withVerifier = true;
  } const cases[] = {
      {"signed", good.dump(), ""},
      {"third member", With(good, {{"x", 1}}).dump(), "envelope"},
      {"payload a number", With(good, {{"payload", 5}}).dump(), "envelope"},
      {"no signature", json{{"payload", Base64(payload)}}.dump(), "envelope"},
      {"signature of 63 bytes",
       With(good, {{"signature", Base64(std::vector<uint8_t>(signature.begin(), signature.end() - 1))}}).dump(),
       "signature"},
      {"payload changed after signing", With(good, {{"payload", Base64(flipped)}}).dump(), "signature"},
      {"signature of another payload",
       With(good, {{"signature", Base64(std::vector<uint8_t>(64, 7))}}).dump(), "signature"},
      {"key of 31 bytes", good.dump(), "signature", Base64(std::vector<uint8_t>(31, 1))},
      {"no verifier", good.dump(), "signature", wendrake::kPublicKey, false},
      {"noncanonical payload", With(good, {{"payload", "QR=="}}).dump(), "noncanonical_base64"},
      {"duplicate key", R"({"payload":"QQ==","payload":"QQ==","signature":"QQ=="})", "duplicate_json_key"},
      {"not an object", "[1,2]", "json_object_required"},
      {"over the maximum", good.dump() + std::string(kManifestMaximum + 1 - good.dump().size(), ' '), "json_size"},
  };
  for (Case const& c : cases) {
    int calls = 0;
    Verifier const verifier = [&](std::string const& bytes, std::vector<uint8_t> const& sig,
                                  std::vector<uint8_t> const& key) {
      ++calls;
      return signer::Verify(bytes, sig, key);
    };
    std::string result;
    EXPECT_EQ(CodeOf([&] { result = verifiedPayload(c.text, kManifestMaximum, c.withVerifier ? verifier : Verifier{}, c.key); }),
              c.code)
        << c.name;
    if (c.code.empty()) EXPECT_EQ(result, payload) << c.name;
    // A size fault is found before any signature check.
    if (c.code == "json_size") EXPECT_EQ(calls, 0) << c.name;
  }
}

TEST(Lifetime, BoundsTheWindowAndTheClockWithoutOverflow) {
  struct Case {
    json issued;
    json expires;
    std::string code;
  } const cases[] = {
      {kNow + 300, kNow + 1000, ""},
      {kNow + 301, kNow + 1000, "lifetime"},
      {kNow - 100, kNow - 100 + kMaxLifetime, ""},
      {kNow - 100, kNow - 100 + kMaxLifetime + 1, "lifetime"},
      {kNow - 100, kNow, "lifetime"},
      {kNow - 100, kNow + 1, ""},
      {kNow, kNow, "lifetime"},
      {-1, kNow + 1, "lifetime"},
      {0, 1, "lifetime"},  // valid window, long expired
      {INT64_MAX, INT64_MAX, "lifetime"},
      {INT64_MAX - 1, INT64_MAX, "lifetime"},
      {INT64_MIN, INT64_MAX, "lifetime"},
      {kNow - 100, INT64_MIN, "lifetime"},
      {json(uint64_t{9223372036854775808ull}), kNow + 1, "integer_required"},
      {kNow - 100, 1.8e9 + 1000, "integer_required"},
      {"1800000000", kNow + 1, "integer_required"},
      {true, kNow + 1, "integer_required"},
  };
  for (Case const& c : cases) {
    json const document{{"issued", c.issued}, {"expires", c.expires}};
    EXPECT_EQ(CodeOf([&] { lifetime(document, kNow); }), c.code) << document.dump();
  }
  EXPECT_EQ(CodeOf([&] { lifetime(json{{"issued", 1}}, kNow); }), "json");
  // The clock may be anywhere, even at the ends of its range (the native build's UBSan sees overflow).
  EXPECT_EQ(CodeOf([&] { lifetime(json{{"issued", 0}, {"expires", 1}}, INT64_MIN); }), "lifetime");
  EXPECT_EQ(CodeOf([&] { lifetime(json{{"issued", INT64_MAX - 1}, {"expires", INT64_MAX}}, INT64_MAX - 2); }), "");
}

TEST(BoundedText, CountsScalarsAndRefusesNulAndControls) {
  struct Case {
    json value;
    uint64_t maximum;
    bool nonEmpty;
    std::string code;
  } const cases[] = {
      {"a\tb\nc\rd", 10, true, ""},
      {"\xC2\x85", 1, true, ""},          // NEL, a C1 control, is allowed
      {"中文字", 3, true, ""},             // three scalars, nine bytes
      {"中文字", 2, true, "text"},
      {"", 5, false, ""},
      {"", 5, true, "text"},
      {std::string("a\0b", 3), 5, false, "text"},
      {"\x1B", 5, true, "control"},
      {"\x7F", 5, true, "control"},
      {"\x1F", 5, true, "control"},
      {"\xC0\x80", 5, true, "invalid_utf8"},
      {"\xED\xA0\x80", 5, true, "invalid_utf8"},
      {5, 5, true, "text"},
      {json::array(), 5, true, "text"},
      {nullptr, 5, false, "text"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(CodeOf([&] { boundedText(c.value, c.maximum, c.nonEmpty); }), c.code) << c.value.dump();
  }
  EXPECT_EQ(boundedText("中文字", 3, true), "中文字");
}

// Both parsers of the one version grammar decide the shared table alike.
TEST(VersionParts, AgreesWithTheInstallersParserOnEveryCase) {
  for (wendrake::testing::VersionCase const& c : wendrake::testing::kVersionCases) {
    std::string const text(c.text);
    std::array<uint32_t, 4> parts{};
    std::string const code = CodeOf([&] { parts = versionParts(text); });
    EXPECT_EQ(code, c.valid ? "" : "version") << testing::PrintToString(text);
    if (c.valid) EXPECT_EQ(parts, c.parts) << testing::PrintToString(text);

    std::array<uint32_t, 4> common{};
    bool const valid = wendrake::common::parse_version(wendrake::testing::WideVersion(c.text), common);
    EXPECT_EQ(valid, code.empty()) << testing::PrintToString(text);
    if (valid && code.empty()) EXPECT_EQ(common, parts) << testing::PrintToString(text);
  }
}

TEST(ParseRelease, ChecksEveryFieldInOrder) {
  auto set = [](char const* key, json value) { return [key, value](json& d) { d[key] = value; }; };
  auto erase = [](char const* key) { return [key](json& d) { d.erase(key); }; };
  std::string const host = std::string("https://") + wendrake::kCosHost;
  Change const cases[] = {
      {"defaults", [](json&) {}, ""},
      {"issued at now + 300", set("issued", kNow + 300), ""},
      {"issued at now + 301", set("issued", kNow + 301), "lifetime"},
      {"expired", set("expires", kNow), "lifetime"},
      {"product", set("product", "wendrake-windows-notices"), "platform"},
      {"platform", set("platform", "linux"), "platform"},
      {"arch", set("arch", "arm64"), "platform"},
      {"min_os 11", set("min_os", 11), "platform"},
      {"min_os 10.0", set("min_os", 10.0), "integer_required"},
      {"min_os 1e1", [](json& d) { d["min_os"] = json::parse("1e1"); }, "integer_required"},
      {"min_os missing", erase("min_os"), "json"},
      {"product missing", erase("product"), "json"},
      {"version 1.2", [&](json& d) { d["version"] = "1.2"; d["url"] = host + "/windows/Wendrake-1.2-x64.zip"; }, "version"},
      {"version of 51 scalars", set("version", std::string(51, '1')), "text"},
      {"version a number", set("version", 123), "text"},
      {"url of 301 scalars", set("url", std::string(301, 'u')), "text"},
      {"sha256 of 65 scalars", set("sha256", std::string(65, 'a')), "text"},
      {"sha256 of 63 characters", set("sha256", std::string(63, 'a')), "release"},
      {"sha256 in upper case", set("sha256", std::string(64, 'A')), "release"},
      {"notes of 3000 scalars", set("notes", std::string(3000, 'n')), ""},
      {"notes of 3001 scalars", set("notes", std::string(3001, 'n')), "text"},
      {"notes empty", set("notes", ""), ""},
      {"notes with ESC", set("notes", "a\x1B"), "control"},
      {"notes missing", erase("notes"), "json"},
      {"build 9223372036854775808", [](json& d) { d["build"] = json::parse("9223372036854775808"); }, "integer_required"},
      {"build 9223372036854775807", [](json& d) { d["build"] = json::parse("9223372036854775807"); }, ""},
      {"build a string", set("build", "20"), "integer_required"},
      {"build 0", set("build", 0), "release"},
      {"build at the floor", set("build", 15), ""},
      {"build below the floor", set("build", 14), "release"},
      {"issued at the floor", set("issued", kNow - 3600), ""},
      {"issued below the floor", set("issued", kNow - 3601), "release"},
      {"size 157286400", set("size", kMaxPackageSize), ""},
      {"size 157286401", set("size", kMaxPackageSize + 1), "release"},
      {"size 0", set("size", 0), "release"},
      {"size 1.5", set("size", 1.5), "integer_required"},
      {"url of another version", set("url", host + "/windows/Wendrake-1.2.4-x64.zip"), "release"},
      {"url on another host", set("url", "https://elsewhere.example/windows/Wendrake-1.2.3-x64.zip"), "release"},
      {"priority missing", erase("priority"), ""},
      {"priority Critical", set("priority", "Critical"), "priority"},
      {"priority of 11 scalars", set("priority", "importantly"), "text"},
      {"priority empty", set("priority", ""), "text"},
      {"deadline with critical", [](json& d) { d["priority"] = "critical"; d["compatibility_deadline"] = kNow + 10; }, ""},
      {"deadline with important", [](json& d) { d["priority"] = "important"; d["compatibility_deadline"] = kNow; }, "deadline"},
      {"deadline 0", [](json& d) { d["priority"] = "critical"; d["compatibility_deadline"] = 0; }, "deadline"},
      {"deadline a string", [](json& d) { d["priority"] = "critical"; d["compatibility_deadline"] = "1"; }, "integer_required"},
      {"unknown member", set("channel", "beta"), ""},
  };
  for (Change const& c : cases) {
    json document = signer::Manifest(kNow);
    c.change(document);
    EXPECT_EQ(CodeOf([&] { parseRelease(document.dump(), kNow, 15, kNow - 3600); }), c.code) << c.name;
  }
}

TEST(ParseRelease, FillsTheRecord) {
  json document = signer::Manifest(kNow);
  Release const plain = parseRelease(document.dump(), kNow, 0, 0);
  EXPECT_EQ(plain.version, "1.2.3");
  EXPECT_TRUE(packageURL(plain.url, "1.2.3"));
  EXPECT_EQ(plain.sha256, std::string(64, 'a'));
  EXPECT_EQ(plain.notes, "修复了若干问题。");
  EXPECT_EQ(plain.priority, "normal");
  EXPECT_EQ(plain.build, 20);
  EXPECT_EQ(plain.size, 1000);
  EXPECT_EQ(plain.issued, kNow - 60);
  EXPECT_EQ(plain.expires, kNow + 86400);
  EXPECT_FALSE(plain.compatibilityDeadline);

  document.erase("priority");
  EXPECT_EQ(parseRelease(document.dump(), kNow, 0, 0).priority, "normal");
  document["priority"] = "critical";
  document["compatibility_deadline"] = 42;
  EXPECT_EQ(parseRelease(document.dump(), kNow, 0, 0).compatibilityDeadline, 42);

  std::string const large = document.dump() + std::string(kManifestMaximum + 1 - document.dump().size(), ' ');
  EXPECT_EQ(CodeOf([&] { parseRelease(large, kNow, 0, 0); }), "json_size");
}

TEST(ParseFeed, ChecksTheFeedAndEachNotice) {
  auto set = [](char const* key, json value) { return [key, value](json& d) { d[key] = value; }; };
  auto notice = [](char const* key, json value) { return [key, value](json& d) { d["notices"][0][key] = value; }; };
  Change const cases[] = {
      {"defaults", [](json&) {}, ""},
      {"no notices", set("notices", json::array()), ""},
      {"expired", set("expires", kNow), "lifetime"},
      {"product of the manifest", set("product", "wendrake-windows"), "feed"},
      {"platform", set("platform", "mac"), "feed"},
      {"arch", set("arch", "x86"), "feed"},
      {"notices an object", set("notices", json::object()), "feed"},
      {"21 notices",
       [](json& d) {
         d["notices"] = json::array();
         for (int i = 0; i < 21; ++i) {
           d["notices"].push_back({{"id", std::to_string(i)}, {"title", "t"}, {"body", ""}, {"minBuild", 0}, {"maxBuild", 0}});
         }
       },
       "feed"},
      {"issued below the floor", set("issued", kNow - 3601), "notice_rollback"},
      {"issued at the floor", set("issued", kNow - 3600), ""},
      {"a notice that is not an object", [](json& d) { d["notices"][0] = "n"; }, "json"},
      {"repeated id", [](json& d) { d["notices"][1]["id"] = "n1"; }, "notice"},
      {"ids differing in case", [](json& d) { d["notices"][1]["id"] = "N1"; }, ""},
      {"minBuild 5 maxBuild 4", [](json& d) { d["notices"][0]["minBuild"] = 5; d["notices"][0]["maxBuild"] = 4; }, "notice"},
      {"minBuild -1", notice("minBuild", -1), "notice"},
      {"maxBuild a float", notice("maxBuild", 9.0), "integer_required"},
      {"empty body", notice("body", ""), ""},
      {"body of 2001 scalars", notice("body", std::string(2001, 'b')), "text"},
      {"empty title", notice("title", ""), "text"},
      {"title of 101 scalars", notice("title", std::string(101, 't')), "text"},
      {"id of 81 scalars", notice("id", std::string(81, 'i')), "text"},
      {"empty id", notice("id", ""), "text"},
      {"title with DEL", notice("title", "a\x7F"), "control"},
      {"missing body", [](json& d) { d["notices"][0].erase("body"); }, "json"},
  };
  for (Change const& c : cases) {
    json document = signer::Feed(kNow);
    c.change(document);
    EXPECT_EQ(CodeOf([&] { parseFeed(document.dump(), kNow, kNow - 3600); }), c.code) << c.name;
  }

  Feed const feed = parseFeed(signer::Feed(kNow).dump(), kNow, 0);
  EXPECT_EQ(feed.issued, kNow - 60);
  EXPECT_EQ(feed.expires, kNow + 86400);
  ASSERT_EQ(feed.notices.size(), 2u);
  EXPECT_EQ(feed.notices[0].id, "n1");
  EXPECT_EQ(feed.notices[0].title, "维护通知");
  EXPECT_EQ(feed.notices[1].minBuild, 5);
  EXPECT_EQ(feed.notices[1].maxBuild, 9);
}

TEST(EqualRelease, ComparesOnlyWhatIdentifiesThePackage) {
  Release const a = parseRelease(signer::Manifest(kNow).dump(), kNow, 0, 0);
  Release b = a;
  b.notes = "other";
  b.expires += 10;
  b.priority = "critical";
  b.compatibilityDeadline = 5;
  EXPECT_TRUE(equalRelease(a, b));
  for (auto change : std::initializer_list<std::function<void(Release&)>>{
           [](Release& r) { r.build += 1; }, [](Release& r) { r.version = "1.2.4"; },
           [](Release& r) { r.url += "x"; }, [](Release& r) { r.sha256[0] = 'b'; }, [](Release& r) { r.size += 1; }}) {
    Release c = a;
    change(c);
    EXPECT_FALSE(equalRelease(a, c));
  }
}

}  // namespace
