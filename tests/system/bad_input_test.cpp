// What bad input gets, end to end, on the installed system: one table, each row an input from outside
// that the system must refuse with its own message or in silence, after which the next sentence typed
// in the typing application still reaches the learning card.
//
// Every process under Wine runs with one user SID, so a packet of another user is made by the sender's
// seam: its learning channel takes another SID for its own, sees the companion as another user's
// server and writes nothing. The companion's own check of the client's user is the broker test's.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/broker.h"
#include "build_config.h"
#include "common/text.h"
#include "ime/learning_channel.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/download_fixture.h"
#include "tests/support/gui.h"
#include "tests/support/release_signer.h"
#include "tests/support/system/installed_system.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::system {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace signer = wendrake::testing::release;

constexpr wchar_t kTranslationRefused[] = L"文字或服务响应未通过校验，本次翻译未完成。";
constexpr wchar_t kManifestRefused[] = L"更新信息未通过校验，未下载或执行任何安装程序。";
constexpr wchar_t kOffered[] = L"言屿有新版本，可以查看更新内容后安装。";
constexpr wchar_t kInstallFailed[] = L"更新未能通过下载、解压或安装校验。未执行未校验的程序，请稍后重试。";
constexpr wchar_t kSetupBusy[] = L"另一个言屿安装、卸载或恢复正在进行。本次未开始，请等待其结束后重试。";

std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("?"); }

bool EndsWith(std::wstring const& text, std::wstring const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int64_t Now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The installed system with cloud learning and automatic translation on, a typing application and
// a packet sender on the user's learning pipe.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ResetMachine();
    cloud::InstallFixtureIdentity();
    cloud::SetMode("normal");
    download::Withdraw("manifest.json");
    download::Withdraw("notices.json");
    // What PowerShell would be asked to do is recorded by its stand-in, which the companion starts.
    powershell = std::make_unique<ScopedVariable>(L"WENDRAKE_TEST_POWERSHELL_LOG", powershellLog());
    BoxRun const installed = RunPackageSetup(L"--quiet");
    ASSERT_EQ(installed.exit_code, 0u) << "the installation";
    companion = StartCompanionAsLogon();
    ASSERT_NE(companion->window(), nullptr) << "the companion did not start";
    ASSERT_EQ(SwitchOnLearning(*companion), "");
    card = FindWindowW(L"WendrakeLearningPanelV1", nullptr);
    ASSERT_NE(card, nullptr);
    app = std::make_unique<TypingApp>();
    sender = std::make_unique<tests::SenderProcess>(L"\\\\.\\pipe\\WendrakeLearning-" + app::CurrentUserSid());
    stream = ime::NewStreamId();
  }
  void TearDown() override {
    sender.reset();
    app.reset();
    if (companion) EXPECT_EQ(companion->quit(), 0u);
    companion.reset();
    ResetMachine();
    powershell.reset();
    CoUninitialize();
  }

  std::wstring powershellLog() const { return scratch / L"powershell.log"; }

  std::wstring source() const { return WindowText(GetDlgItem(card, 207)); }
  std::wstring translation() const { return WindowText(GetDlgItem(card, 208)); }
  std::wstring note() const { return WindowText(GetDlgItem(card, 209)); }
  std::wstring updateStatus() const { return WindowText(companion->control(L"EDIT", 0, 1)); }

  // The typing application types "nihao " and the row's digits at the end of its run (its whole
  // document); the card must end with them.
  bool typedSentenceReachesTheCard(int row) {
    std::string const digits = std::to_string(90000 + row);
    if (!app->foreground()) return false;
    app->type("nihao " + digits);
    std::wstring const shown = L"你好" + std::wstring(digits.begin(), digits.end());
    CardWait const wait = app->waitForCard(app->text(), [&] { return source(); },
                                           [&](std::wstring const& card) { return EndsWith(card, shown); });
    sentAgain = wait.sentAgain;
    return wait.reached;
  }
  // The card's sentence stays as it is while the companion has time to take a packet.
  bool cardStays() {
    std::wstring const before = source();
    return !PumpUntil([&] { return source() != before; }, milliseconds(1500));
  }
  std::string packet(std::string const& text) { return ime::Packet("sentence", stream, ++generation, text, 40, 40); }
  // The sender takes the foreground, which ends the typing application's round on the card.
  void senderInFront() {
    EXPECT_EQ(sender->command("foreground"), "foreground 1");
    EXPECT_TRUE(PumpUntil([&] { return source().empty(); }, seconds(3))) << "the card shows " << Utf8(source());
  }
  std::string raw(std::string const& bytes) {
    senderInFront();
    return sender->command("raw " + tests::Hex(bytes));
  }
  // The typing application's candidates show the gloss of committed text for 3 s, top-most, over
  // part of the settings window: each click waits until its control is uncovered. The update page's
  // tab is clicked again while the page has not come, as a click that did not arrive: on the page it
  // opens, the tab changes nothing.
  void clickUpdatePage() {
    HWND const tab = companion->control(L"BUTTON", 122);
    HWND const check = companion->control(L"BUTTON", 107);
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      ASSERT_TRUE(BringToFront(companion->window()));
      Click(UncoveredCentre(tab));
      shown = PumpUntil([&] { return IsWindowVisible(check) != FALSE; }, seconds(5));
    }
    ASSERT_TRUE(shown) << "the update page did not come after three clicks on its tab";
  }
  void checkForUpdates(std::wstring const& expected) {
    clickUpdatePage();
    Click(UncoveredCentre(companion->control(L"BUTTON", 107)));
    EXPECT_TRUE(PumpUntil([&] { return updateStatus() == expected; }, seconds(30)))
        << "the update status shows " << Utf8(updateStatus());
  }

  ScratchFolder scratch{L"bad-input"};
  std::unique_ptr<ScopedVariable> powershell;
  std::unique_ptr<CompanionRun> companion;
  std::unique_ptr<TypingApp> app;
  std::unique_ptr<tests::SenderProcess> sender;
  HWND card = nullptr;
  std::string stream;
  uint64_t generation = 0;
  int sentAgain = 0;  // by the last typedSentenceReachesTheCard
};

TEST_F(BadInputTest, EachIsRefusedAndTheNextSentenceStillReachesTheCard) {
  std::wstring const releases = UserDataFolder() + L"\\Windows\\Releases\\v1";

  struct Row {
    char const* name;
    std::function<void()> run;  // the bad input and what it must get
  };
  Row const rows[] = {
      {"a packet of exactly 32768 bytes (the limit, for contrast): shown",
       [&] {
         std::string bytes = packet("整好");
         bytes.resize(32768, ' ');
         EXPECT_EQ(raw(bytes), "raw 0");
         EXPECT_TRUE(PumpUntil([&] { return source() == L"整好"; })) << "the card shows " << Utf8(source());
       }},
      {"a packet of another user's stream (the sender's seam): silence",
       [&] {
         EXPECT_EQ(sender->command("sid S-1-5-21-1-2-3-1001"), "sid");
         senderInFront();
         EXPECT_EQ(sender->command("send " + tests::Hex(packet("别人的"))).rfind("handled ", 0), 0u);
         EXPECT_TRUE(cardStays()) << "the card shows " << Utf8(source());
         // The same sender as its own user again, for contrast.
         EXPECT_EQ(sender->command("sid -"), "sid");
         EXPECT_EQ(sender->command("send " + tests::Hex(packet("自己的"))).rfind("handled ", 0), 0u);
         EXPECT_TRUE(PumpUntil([&] { return source() == L"自己的"; })) << "the card shows " << Utf8(source());
       }},
      {"a malformed packet (a comma before the closing brace): silence",
       [&] {
         std::string bytes = packet("坏包");
         bytes.insert(bytes.size() - 1, ",");
         EXPECT_EQ(raw(bytes), "raw 0");
         EXPECT_TRUE(cardStays()) << "the card shows " << Utf8(source());
       }},
      {"a packet of 32769 bytes: silence",
       [&] {
         std::string bytes = packet("超长");
         bytes.resize(32769, ' ');
         raw(bytes);  // the write may fail once the companion has stopped reading
         EXPECT_TRUE(cardStays()) << "the card shows " << Utf8(source());
       }},
      {"a cloud answer that fails its checks: the translation's refusal on the card",
       [&] {
         size_t const mark = cloud::EventMark();
         cloud::SetMode("wrong_count");
         ASSERT_TRUE(typedSentenceReachesTheCard(50));
         EXPECT_TRUE(PumpUntil([&] { return note() == kTranslationRefused; }, seconds(15)))
             << "the card's note shows " << Utf8(note());
         EXPECT_EQ(translation(), L"");
         // One request for each sentence the card showed: the earlier one too when it was sent again.
         size_t const requests = 1 + static_cast<size_t>(sentAgain);
         EXPECT_EQ(cloud::WaitForEvents(mark, "request", requests, 1000).size(), requests);
         cloud::SetMode("normal");
       }},
      {"a manifest with a bad signature: the update check's refusal",
       [&] {
         nlohmann::json manifest = signer::Manifest(Now());
         nlohmann::json envelope = nlohmann::json::parse(signer::Envelope(manifest.dump()));
         envelope["signature"] = nlohmann::json::parse(signer::Envelope("another payload"))["signature"];
         size_t const mark = download::RequestMark();
         download::Publish("manifest.json", envelope.dump());
         checkForUpdates(kManifestRefused);
         EXPECT_FALSE(IsWindowEnabled(companion->control(L"BUTTON", 109))) << "the install button";
         for (auto const& request : download::RequestsSince(mark)) {
           EXPECT_EQ(request.value("path", ""), "/windows/manifest.json");
         }
       }},
      {"a package whose hash differs: the install's refusal, nothing started",
       [&] {
         nlohmann::json manifest = signer::Manifest(Now());
         manifest["version"] = "0.1.4";
         manifest["build"] = kBuildNumber + 1;
         manifest["url"] = "https://localhost/windows/Wendrake-0.1.4-x64.zip";
         manifest["size"] = 1000;
         manifest["sha256"] = std::string(64, 'a');  // of other bytes than the 1000 served
         download::Publish("Wendrake-0.1.4-x64.zip", std::string(1000, 'x'));
         download::Publish("manifest.json", signer::Envelope(manifest.dump()));
         checkForUpdates(kOffered);
         HWND const install = companion->control(L"BUTTON", 109);
         ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(install) != FALSE; })) << "the install button";
         size_t const mark = download::RequestMark();
         Click(UncoveredCentre(install));
         HWND box = nullptr;
         ASSERT_TRUE(PumpUntil([&] { return (box = FindWindowW(L"#32770", L"言屿 · 软件更新")) != nullptr; }))
             << "no install confirmation";
         ASSERT_TRUE(BringToFront(box)) << "the install confirmation did not come to the front";
         Click(UncoveredCentre(GetDlgItem(box, IDOK)));
         EXPECT_TRUE(PumpUntil([&] { return updateStatus() == kInstallFailed; }, seconds(30)))
             << "the update status shows " << Utf8(updateStatus());
         bool fetched = false;
         for (auto const& request : download::RequestsSince(mark)) {
           fetched = fetched || request.value("path", "") == "/windows/Wendrake-0.1.4-x64.zip";
         }
         EXPECT_TRUE(fetched) << "the package was not downloaded";
         EXPECT_EQ(GetFileAttributesW(powershellLog().c_str()), INVALID_FILE_ATTRIBUTES) << "PowerShell was started";
         for (std::wstring const& name : ListFolder(releases)) {
           EXPECT_NE(name.rfind(L"download-", 0), 0u) << "a work folder was left: " << Utf8(name);
         }
         download::Withdraw("manifest.json");
       }},
      {"a second WendrakeSetup.exe while one runs: setup_busy, and the first goes on",
       [&] {
         BoxRun second;
         BoxRun const first = DriveBoxes(
             (VersionFolder() / L"WendrakeSetup.exe").native(), L"--uninstall",
             [&](Box const& box, DWORD) {
               // The uninstaller waits at its confirmation, holding the setup mutex.
               if (box.title == L"言屿 · 卸载") second = RunPackageSetup(L"");
               return IDCANCEL;
             },
             120000, VersionFolder().native());
         ASSERT_TRUE(first.finished);
         EXPECT_EQ(first.exit_code, 2u) << "the uninstall, cancelled";
         ASSERT_TRUE(second.finished) << "the second installer did not run or end";
         EXPECT_EQ(second.exit_code, 1u);
         ASSERT_EQ(second.boxes.size(), 1u);
         EXPECT_EQ(second.boxes[0].title, L"言屿 · 操作失败");
         EXPECT_EQ(second.boxes[0].text, kSetupBusy);
         EXPECT_FALSE(companion->ended()) << "the companion ended";
       }},
  };
  int index = 0;
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    EXPECT_TRUE(typedSentenceReachesTheCard(++index)) << "after " << row.name << " the card shows " << Utf8(source());
  }
}

}  // namespace
}  // namespace wendrake::testing::system
