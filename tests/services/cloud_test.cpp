// The cloud client against the loopback service: the signed envelope, every reply-acceptance rule and
// error mapping, the still-wanted predicate, the request limits and the client-side checks.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "services/client.h"
#include "services/cloud.h"
#include "services/failure.h"
#include "tests/support/cloud_fixture.h"

namespace {

namespace cloud = wendrake::testing::cloud;
using wendrake::services::Client;
using wendrake::services::DefinitionResult;
using wendrake::services::LearningResult;

constexpr wchar_t kNetwork[] = L"无法安全连接服务，请检查网络或系统时间后手动重试。";
constexpr wchar_t kTranslated[] = L"云端翻译完成，机器翻译请结合原文理解。";
constexpr wchar_t kTranslateFailed[] = L"文字或服务响应未通过校验，本次翻译未完成。";
constexpr wchar_t kDefined[] = L"句中释义完成，AI 释义请结合原文理解。";
constexpr wchar_t kDefineFailed[] = L"所选文字或服务响应未通过校验，本次查词未完成。";
constexpr wchar_t kNotWanted[] = L"本轮输入已结束或云端已关闭，本次内容未发送。";
constexpr wchar_t kTooLarge[] = L"请求过大，未发送。";

bool Always() { return true; }

std::wstring Repeat(wchar_t c, size_t count) { return std::wstring(count, c); }

class CloudClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud::InstallFixtureIdentity(); }
  void SetUp() override { cloud::SetMode("normal"); }
  void TearDown() override { cloud::SetMode("normal"); }

  // Whether the service saw any connection since the mark, allowing it a moment to record one.
  static bool Connected(size_t mark) { return !cloud::WaitForEvents(mark, "open", 1, 300).empty(); }
};

TEST_F(CloudClient, TranslatesThroughASignedEnvelope) {
  Client client;
  size_t const mark = cloud::EventMark();
  LearningResult const result = client.translate(L"你好\n\n世界", Always);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, L"English for 2 characters\n\nEnglish for 2 characters");
  EXPECT_EQ(result.message, kTranslated);

  auto const requests = cloud::WaitForEvents(mark, "request", 1, 2000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["payload"]["task"], nlohmann::json({{"kind", "translate"}, {"text", "你好\n\n世界"}}));
  EXPECT_EQ(requests[0]["payload"]["request_id"].get<std::string>().size(), 32u);
  auto const headers = cloud::WaitForEvents(mark, "headers", 1, 0);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0]["user_agent"], "WendrakeWindows/1");
  EXPECT_EQ(headers[0]["accept"], "application/json");
  EXPECT_EQ(headers[0]["path"], "/wendrake-cloud/v1/learning");
  // Wine's WinHTTP never negotiates TLS 1.3.
  EXPECT_EQ(cloud::WaitForEvents(mark, "open", 1, 0).at(0)["tls"], "TLSv1.2");
}

TEST_F(CloudClient, DefinesASelectionInContext) {
  Client client;
  size_t const mark = cloud::EventMark();
  DefinitionResult const result = client.defineEnglish(L"中文 green apples", L"青苹果", 3, 5, Always);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, kDefined);
  EXPECT_EQ(result.meaning, L"测试释义");
  EXPECT_EQ(result.partOfSpeech, L"noun");
  EXPECT_EQ(result.expression, L"green");
  EXPECT_EQ(result.explanation, L"示例解释");
  EXPECT_FALSE(result.uncertain);
  auto const requests = cloud::WaitForEvents(mark, "request", 1, 2000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["payload"]["task"], nlohmann::json({{"english", "中文 green apples"},
                                                             {"kind", "define"},
                                                             {"source_text", "青苹果"},
                                                             {"start", 3},
                                                             {"word", "green"}}));
}

TEST_F(CloudClient, AcceptsAndMapsRepliesByTheRules) {
  struct Case {
    char const* mode;
    bool ok;
    std::wstring message;
  };
  Case const cases[] = {
      {"redirect", false, L"服务地址发生跳转，安全检查已阻止此请求。"},
      {"content_type:Application/JSON; charset=utf-8", true, kTranslated},
      {"content_type:application/json-seq", false, L"服务响应格式无效。"},
      {"content_type:text/json", false, L"服务响应格式无效。"},
      {"content_type:none", false, kNetwork},
      {"size:32768", true, kTranslated},
      {"size:32769", false, L"服务响应过大。"},
      {"declared_large", false, L"服务响应过大。"},
      {"length_4g", false, L"服务响应过大。"},
      {"short", false, kNetwork},
      {"duplicate", false, L"服务响应校验失败。"},
      {"not_json", false, L"服务响应校验失败。"},
      {"error_array", false, L"服务响应校验失败。"},
      {"error_empty", false, L"云端请求未完成，请稍后手动重试。"},
      {"error:something_else", false, L"云端请求未完成，请稍后手动重试。"},
      {"error:rate_limited", false, L"云端暂时繁忙，请稍后手动重试。"},
      {"error:busy", false, L"云端暂时繁忙，请稍后手动重试。"},
      {"error:request_in_progress", false, L"云端暂时繁忙，请稍后手动重试。"},
      {"error:service_budget_exhausted", false, L"云端服务暂不可用，请稍后重试。"},
      {"error:cloud_not_configured", false, L"云端服务暂不可用，请稍后重试。"},
      {"error:invalid_device_proof", false, L"云端请求验证失败，请检查系统时间或联系支持。"},
      {"error:replayed_request", false, L"云端请求验证失败，请检查系统时间或联系支持。"},
      {"wrong_count", false, kTranslateFailed},
      {"refuse", false, kNetwork},
  };
  Client client;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mode);
    cloud::SetMode(c.mode);
    LearningResult const result = client.translate(L"你好", Always);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.text.empty(), !c.ok);
  }
}

TEST_F(CloudClient, AStalledServiceEndsWithinTheReceiveTimeOut) {
  cloud::SetMode("stall");
  Client client;
  ULONGLONG const start = GetTickCount64();
  LearningResult const result = client.translate(L"你好", Always);
  ULONGLONG const elapsed = GetTickCount64() - start;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, kNetwork);
  EXPECT_LT(elapsed, 14000u);  // the 10 s receive bound plus start-up, well inside the 30 s deadline
}

// A body that arrives a byte every 8 s never lets one read time out: only the overall deadline ends it.
TEST_F(CloudClient, ADribblingServiceEndsAtTheOverallDeadline) {
  cloud::SetMode("dribble");
  Client client;
  size_t const mark = cloud::EventMark();
  ULONGLONG const start = GetTickCount64();
  LearningResult const result = client.translate(L"你好", Always);
  ULONGLONG const elapsed = GetTickCount64() - start;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, kNetwork);
  EXPECT_GE(cloud::WaitForEvents(mark, "dribble", 3, 0).size(), 3u);  // past one 10 s receive bound
  EXPECT_GT(elapsed, 20000u);
  EXPECT_LT(elapsed, 34000u);  // the 30 s deadline plus start-up and a loaded machine
}

// The service presents a certificate from a CA that the prefix does not trust, or one for another
// host name: the client reaches the service but sends no request. (Wine's WinHTTP completes the
// handshake, then checks the certificate and closes the connection.)
TEST_F(CloudClient, RefusesAnUntrustedOrMisnamedCertificate) {
  for (char const* mode : {"tls_untrusted", "tls_wrong_name"}) {
    SCOPED_TRACE(mode);
    cloud::SetMode(mode);
    Client client;
    size_t const mark = cloud::EventMark();
    LearningResult const result = client.translate(L"你好", Always);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, kNetwork);
    // The connection ended, in the handshake or right after it, without one request byte.
    auto const ended = [&] {
      return !cloud::WaitForEvents(mark, "tls_failed", 1, 0).empty() ||
             !cloud::WaitForEvents(mark, "closed", 1, 0).empty();
    };
    for (int i = 0; i < 100 && !ended(); ++i) Sleep(20);
    EXPECT_TRUE(ended());
    EXPECT_TRUE(cloud::WaitForEvents(mark, "headers", 1, 0).empty());
  }
  // The same client code with the trusted certificate gets through.
  cloud::SetMode("normal");
  EXPECT_TRUE(Client().translate(L"你好", Always).ok);
}

TEST_F(CloudClient, StopsWhereverTheCallerNoLongerWantsIt) {
  Client client;
  int calls = 0;
  EXPECT_EQ(client.translate(L"你好", [&] { return ++calls > 0; }).message, kTranslated);
  ASSERT_EQ(calls, 4);  // twice in translate, at post's entry, and between headers and body

  for (int stopAt = 1; stopAt <= 4; ++stopAt) {
    for (bool throws : {false, true}) {
      SCOPED_TRACE(std::to_string(stopAt) + (throws ? " throwing" : " false"));
      size_t const mark = cloud::EventMark();
      int seen = 0;
      LearningResult const result = client.translate(L"你好", [&] {
        if (++seen < stopAt) return true;
        if (throws) throw 1;
        return false;
      });
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.message, kNotWanted);
      EXPECT_EQ(seen, stopAt);
      if (stopAt < 4) {
        EXPECT_FALSE(Connected(mark));
      } else {
        // The headers went out; not one byte of the body followed them.
        EXPECT_EQ(cloud::WaitForEvents(mark, "headers", 1, 3000).size(), 1u);
        for (auto const& body : cloud::WaitForEvents(mark, "body", 1, 3000)) EXPECT_EQ(body["bytes"], 0);
        // The service records a request only after reading its body: give a late one time to show.
        EXPECT_TRUE(cloud::WaitForEvents(mark, "request", 1, 1000).empty());
      }
    }
  }

  size_t const mark = cloud::EventMark();
  EXPECT_EQ(client.translate(L"", nullptr).message, kNotWanted);  // before any check of the text
  EXPECT_EQ(client.defineEnglish(L"green", L"", 0, 5, nullptr).message, kNotWanted);
  EXPECT_FALSE(Connected(mark));
}

TEST_F(CloudClient, IdenticalPayloadsCarryFreshNoncesAndSignatures) {
  Client client;
  size_t const mark = cloud::EventMark();
  ASSERT_TRUE(client.translate(L"同一句话", Always).ok);
  ASSERT_TRUE(client.translate(L"同一句话", Always).ok);
  auto const requests = cloud::WaitForEvents(mark, "request", 2, 2000);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["nonce"], requests[1]["nonce"]);
  EXPECT_NE(requests[0]["signature"], requests[1]["signature"]);
  EXPECT_NE(requests[0]["payload"]["request_id"], requests[1]["payload"]["request_id"]);
}

TEST_F(CloudClient, RefusesOversizedRequestsBeforeConnecting) {
  Client client;
  size_t const mark = cloud::EventMark();
  // Each control character is written as \u0001, six bytes: a full sentence and source pass every
  // text rule but make a payload far above 18000 bytes.
  std::wstring const english = L"a" + Repeat(L'\u0001', 1999);
  std::wstring const source = Repeat(L'\u0001', 2000);
  EXPECT_EQ(client.defineEnglish(english, source, 0, 1, Always).message, kTooLarge);

  nlohmann::json const envelope = {{"payload", std::string(wendrake::services::detail::kMaxEnvelope, 'a')}};
  try {
    wendrake::services::detail::post("/v1/learning", envelope, Always);
    ADD_FAILURE() << "an oversized envelope was posted";
  } catch (wendrake::services::detail::Failure const& failure) {
    EXPECT_EQ(failure.message, kTooLarge);
  }
  EXPECT_FALSE(Connected(mark));
}

TEST_F(CloudClient, ChecksTextAndSelectionBeforeSending) {
  Client client;
  size_t const mark = cloud::EventMark();
  struct TranslateCase {
    std::wstring text;
    std::wstring message;
  };
  TranslateCase const translations[] = {
      {L"", kTranslateFailed},
      {L"   ", kTranslateFailed},
      {Repeat(L'字', 2001), kTranslateFailed},
      {Repeat(L'字', 65537), L"文字过长。"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), L"文字编码无效。"},
  };
  for (auto const& c : translations) EXPECT_EQ(client.translate(c.text, Always).message, c.message);

  struct DefineCase {
    char const* name;
    std::wstring english;
    uint64_t start;
    uint64_t length;
    std::wstring message;
  };
  std::wstring const pair = L"x\U0001F600 green";  // the emoji is two UTF-16 units at 1 and 2
  DefineCase const definitions[] = {
      {"length 0", L"green", 0, 0, L"请选择有效的英文单词或词组。"},
      {"start past the end", L"green", 6, 1, L"请选择有效的英文单词或词组。"},
      {"length past the end", L"green", 1, 5, L"请选择有效的英文单词或词组。"},
      {"sums that would overflow", L"green", 1, UINT64_MAX, L"请选择有效的英文单词或词组。"},
      {"start inside a surrogate pair", pair, 2, 3, L"文字编码无效。"},
      {"digits only", L"call 1234", 5, 4, kDefineFailed},
      {"101 code points", Repeat(L'a', 101), 0, 101, kDefineFailed},
      {"a selection inside a word is sent", L"greenery", 0, 5, kDefined},
  };
  for (auto const& c : definitions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.defineEnglish(c.english, L"", c.start, c.length, Always).message, c.message);
  }
  EXPECT_EQ(client.translate(Repeat(L'字', 2000), Always).message, kTranslated);
  // Only the last two calls reached the service.
  EXPECT_EQ(cloud::WaitForEvents(mark, "open", 2, 300).size(), 2u);
}

TEST_F(CloudClient, RefusesADefinitionThatFailsItsChecks) {
  cloud::SetMode("kana_meaning");
  Client client;
  DefinitionResult const result = client.defineEnglish(L"I like green apples", L"", 7, 5, Always);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, kDefineFailed);
  EXPECT_TRUE(result.meaning.empty());
}

TEST_F(CloudClient, AnIdentityTheServiceDoesNotKnowIsRefused) {
  cloud::RemoveIdentity();
  {
    Client client;
    EXPECT_FALSE(client.readiness().ready);
    EXPECT_EQ(client.translate(L"你好", Always).message, L"云端请求验证失败，请检查系统时间或联系支持。");
    EXPECT_TRUE(client.readiness().ready);  // the first signed request created an identity
  }
  EXPECT_TRUE(cloud::IdentityExists());
  cloud::InstallFixtureIdentity();
}

}  // namespace
