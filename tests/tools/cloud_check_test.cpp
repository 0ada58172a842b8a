// WendrakeCloudCheck as a user runs it: its report line and exit code for each state of the current
// user's cloud client, with the loopback service standing in for the cloud.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/cloud_fixture.h"
#include "tests/support/test_support.h"
#include "tools/WendrakeCloudCheck/report.h"

namespace {

namespace cloud = wendrake::testing::cloud;
using namespace wendrake::testing;

// The exact refusal line. Its keys come out in byte order (message_code, translation_requested,
// usage, v), not in the order main passes them, because ReportLine dumps a JSON object, which
// keeps its keys sorted.
constexpr char kUsage[] =
    "{\"message_code\":\"invalid_arguments\",\"translation_requested\":false,"
    "\"usage\":\"WendrakeCloudCheck.exe [--synthetic-translation]\",\"v\":1}\n";

// What one run of the program gave: its exit code, its raw standard output and that output parsed
// as JSON.
struct Check {
  DWORD exitCode;
  std::string line;
  nlohmann::json report;
};

// By default this runs the built program in place; a test can pass the path of a copy placed
// elsewhere instead.
Check RunCheck(std::wstring const& arguments, std::wstring const& program = ProgramDirectory() + L"\\WendrakeCloudCheck.exe") {
  ProgramRun const run = RunProgram(program, arguments);
  Check check{run.exitCode, run.out, nullptr};
  // Exactly one line, ending in LF alone.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  // A CR anywhere would mean standard output was left in text mode.
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  // With exceptions turned off, output that is not JSON gives a discarded value instead of
  // throwing, so the field checks fail instead of the test being aborted.
  check.report = nlohmann::json::parse(run.out, nullptr, false);
  return check;
}

class CloudCheck : public ::testing::Test {
 protected:
  // Every test starts and ends in normal mode, so the refuse mode one test sets cannot leak into
  // the next.
  void SetUp() override { cloud::SetMode("normal"); }
  void TearDown() override { cloud::SetMode("normal"); }
  // True when the loopback service has logged at least one "open" event since mark, that is, when
  // the program contacted it.
  static bool Connected(size_t mark) { return !cloud::WaitForEvents(mark, "open", 1, 300).empty(); }
};

TEST_F(CloudCheck, RefusesAnyOtherCommandLine) {
  // The mark is taken before the runs, so only events caused by these runs are counted.
  size_t const mark = cloud::EventMark();
  // An extra argument, another flag, a change of case, an attached value and an empty quoted
  // argument all miss the single exact option, so each must be refused.
  for (wchar_t const* arguments : {L"--synthetic-translation extra", L"--check", L"--Synthetic-Translation",
                                   L"--synthetic-translation=1", L"\"\""}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(arguments)));
    Check const check = RunCheck(arguments);
    EXPECT_EQ(check.exitCode, 64u);
    EXPECT_EQ(check.line, kUsage);
  }
  // The arguments are refused before any Client is built, so the service must see no connection.
  EXPECT_FALSE(Connected(mark));
}

TEST_F(CloudCheck, WithoutAnIdentityReportsNotReadyAndCreatesNone) {
  cloud::RemoveIdentity();
  size_t const mark = cloud::EventMark();
  for (wchar_t const* arguments : {L"", L"--synthetic-translation"}) {
    Check const check = RunCheck(arguments);
    EXPECT_EQ(check.exitCode, 2u);
    EXPECT_EQ(check.report["message_code"], "device_identity_unavailable");
    EXPECT_EQ(check.report["key_available"], false);
    EXPECT_EQ(check.report["translation_attempted"], false);
    // The option is requested only in the run whose argument is not empty.
    EXPECT_EQ(check.report["translation_requested"], arguments[0] != L'\0');
    EXPECT_EQ(check.report["message"], "");
    EXPECT_TRUE(check.report["requirement"].is_string());
    // Seven keys: v, key_available, translation_requested, translation_attempted, message,
    // message_code and requirement.
    EXPECT_EQ(check.report.size(), 7u);
  }
  // Reporting the missing identity must not create one as a side effect.
  EXPECT_FALSE(cloud::IdentityExists());
  EXPECT_FALSE(Connected(mark));
}

TEST_F(CloudCheck, WithoutLibsodiumReportsItsMessage) {
  cloud::InstallFixtureIdentity();
  // The program is copied alone, with no libsodium.dll beside it, so the client cannot become
  // ready even though an identity is installed.
  ScratchFolder place(L"cloud-check");
  ASSERT_TRUE(CopyFileW((ProgramDirectory() + L"\\WendrakeCloudCheck.exe").c_str(),
                        (place / L"WendrakeCloudCheck.exe").c_str(), FALSE));
  Check const check = RunCheck(L"--synthetic-translation", place / L"WendrakeCloudCheck.exe");
  EXPECT_EQ(check.exitCode, 2u);
  EXPECT_EQ(check.report["message_code"], "device_identity_unavailable");
  EXPECT_EQ(check.report["key_available"], false);
  EXPECT_EQ(check.report["message"], "缺少可信的安全组件，请使用包含 libsodium.dll 的完整安装包。");
}

TEST_F(CloudCheck, ReadyWithoutTheOptionContactsNothing) {
  cloud::InstallFixtureIdentity();
  size_t const mark = cloud::EventMark();
  Check const check = RunCheck(L"");
  EXPECT_EQ(check.exitCode, 0u);
  EXPECT_EQ(check.report["message_code"], "local_ready_cloud_unverified");
  EXPECT_EQ(check.report["key_available"], true);
  EXPECT_EQ(check.report["translation_requested"], false);
  EXPECT_EQ(check.report["translation_attempted"], false);
  EXPECT_EQ(check.report["message"], "");
  // The same seven keys as the not-ready report; requirement here carries the unverified note.
  EXPECT_EQ(check.report.size(), 7u);
  EXPECT_FALSE(Connected(mark));
}

TEST_F(CloudCheck, RunsOneTestTranslationOnRequest) {
  cloud::InstallFixtureIdentity();
  size_t const mark = cloud::EventMark();
  Check const check = RunCheck(L"--synthetic-translation");
  EXPECT_EQ(check.exitCode, 0u);
  EXPECT_EQ(check.report["message_code"], "translation_ok");
  EXPECT_EQ(check.report["success"], true);
  EXPECT_EQ(check.report["translation_nonempty"], true);
  EXPECT_EQ(check.report["translation_attempted"], true);
  EXPECT_EQ(check.report["key_available"], true);
  EXPECT_EQ(check.report["message"], "云端翻译完成，机器翻译请结合原文理解。");
  EXPECT_EQ(check.report["message_code_source"], "diagnostic_client_outcome");
  EXPECT_TRUE(check.report["elapsed_ms"].is_number_integer());
  // Ten keys: the four shared flags, message, message_code, success, translation_nonempty,
  // elapsed_ms and message_code_source.
  EXPECT_EQ(check.report.size(), 10u);
  // The service must see exactly one request, carrying the fixed test text.
  auto const requests = cloud::WaitForEvents(mark, "request", 1, 2000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["payload"]["task"]["text"], "你好，今天我在学习英语。");
}

TEST_F(CloudCheck, ATestTranslationWithoutTheServiceFails) {
  cloud::InstallFixtureIdentity();
  // In refuse mode the loopback service turns the connection away, so the translation cannot
  // complete.
  cloud::SetMode("refuse");
  Check const check = RunCheck(L"--synthetic-translation");
  // Exit code 3 is kept for a ready client whose test translation did not finish with text.
  EXPECT_EQ(check.exitCode, 3u);
  EXPECT_EQ(check.report["message_code"], "translation_not_completed");
  EXPECT_EQ(check.report["success"], false);
  EXPECT_EQ(check.report["translation_nonempty"], false);
  EXPECT_EQ(check.report["message"], "无法安全连接服务，请检查网络或系统时间后手动重试。");
}

TEST(CloudCheckReport, KeepsTheReportValidUtf8) {
  using wendrake::cloudcheck::detail::ReportLine;
  using wendrake::cloudcheck::detail::SafeMessage;
  EXPECT_EQ(SafeMessage(L""), "");
  EXPECT_EQ(SafeMessage(L"完成"), "完成");
  // The limit counts wide characters, not bytes: 512 of them pass and become 1536 bytes of UTF-8,
  // 3 bytes each.
  EXPECT_EQ(SafeMessage(std::wstring(512, L'字')).size(), 512u * 3);
  // One more wide character, 513, goes over the limit and is replaced by the oversize code.
  EXPECT_EQ(SafeMessage(std::wstring(513, L'字')), "client_message_oversize");
  // A lone low surrogate has no UTF-8 form, so the whole message is replaced by the encoding code.
  EXPECT_EQ(SafeMessage(std::wstring(1, static_cast<wchar_t>(0xDC00))), "client_message_encoding_error");
  // The keys are reordered (message before v), there are no spaces, and the Chinese text is
  // written raw rather than escaped.
  EXPECT_EQ(ReportLine({{"v", 1}, {"message", "完成"}}), "{\"message\":\"完成\",\"v\":1}\n");
  try {
    // Anything but an object is refused before it is dumped.
    ReportLine(nlohmann::json::array());
    ADD_FAILURE() << "an array was printed";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "json_object_required");
  }
}

}  // namespace
