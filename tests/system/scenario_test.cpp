// The whole system as a user meets it, in one run: a fresh machine, the test package installed with
// "--quiet", the companion started as a logon starts it, pinyin typed into an application through the
// installed text service, the round on the learning card with its translation, the word panel, reading
// aloud, a favourite, an offered update handed over as far as Wine allows, and the uninstall, after
// which the machine is as it was but for what an uninstall keeps. Each step fails with its number and
// what it saw. Pictures of the states go to screens/system/<state>-96.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "common/hex.h"
#include "common/text.h"
#include "services/release/manager_impl.h"
#include "setup/files.h"
#include "tests/app/screenshot.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/download_fixture.h"
#include "tests/support/gui.h"
#include "tests/support/installer/state_dump.h"
#include "tests/support/release_signer.h"
#include "tests/support/system/installed_system.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::system {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// The word panel's part of step 5 (its local meaning and the AI definition) runs only in a build
// that has the panel's controls; without them the step says so and goes on.
constexpr bool kWordPanelBuilt = true;

constexpr char kPackageName[] = "Wendrake-0.1.4-x64.zip";
// Any bytes do: the install job checks the package's size and SHA-256, and only PowerShell opens it.
constexpr char kPackageBytes[] = "an update package";
constexpr char kPackageSha256[] = "89628c02d4635f9126619c8e2cc554b948cbb88f91e1f2042dc69ee662670f31";

std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("?"); }
std::wstring Wide(std::string const& text) { return common::utf8_to_wide(text).value_or(L"?"); }

bool Exists(std::wstring const& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

json Record(std::wstring const& path) {
  std::vector<uint8_t> const bytes = ReadBytes(path);
  return json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

std::string Text(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// scripts/demo.sh asks for a pause at each picture, for people to watch, and for the whole desktop too.
int DemoPauseMs() {
  wchar_t value[16]{};
  return GetEnvironmentVariableW(L"WENDRAKE_DEMO_PAUSE_MS", value, 16) ? _wtoi(value) : 0;
}

void Shoot(HWND window, wchar_t const* state) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  PumpFor(milliseconds(200));
  EXPECT_TRUE(tests::SaveScreenshot(window, L"system", state, 96)) << "no picture of " << Utf8(state);
  if (int const pause = DemoPauseMs(); pause > 0) {
    tests::SaveScreenshot(GetDesktopWindow(), L"system", std::wstring(L"desktop-") + state, 96);
    PumpFor(milliseconds(pause));
  }
}

// A real click at a point of the screen, then a moment for the companion to take it: what it does
// next (the foreground, a word's selection) is read from another process.
void ClickAt(POINT screen) {
  Click(screen);
  PumpFor(milliseconds(150));
}

// A click in the middle of a control, once nothing covers it there (the typing application's
// candidates show the gloss of committed text for 3 s, top-most).
void ClickControl(HWND control) { ClickAt(UncoveredCentre(control)); }

// Who owns the foreground, for the messages of the steps that need the typing application there.
std::string ForegroundOwner() {
  DWORD owner = 0;
  HWND const window = GetForegroundWindow();
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64]{};
  GetClassNameW(window, name, 64);
  return "the foreground window is of class " + common::wide_to_utf8(name).value_or("?") + " in process " +
         std::to_string(owner);
}

// The `nth` child of `parent` with that class and id, in creation order.
HWND Child(HWND parent, wchar_t const* className, int id, int nth = 0) {
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[64]{};
    GetClassNameW(child, name, 64);
    if (lstrcmpiW(name, className) == 0 && GetDlgCtrlID(child) == id && nth-- == 0) return child;
  }
  return nullptr;
}

// The visible child of `parent` with that class and id nearest its top: the word panel's STATICs and
// EDITs all have id 0, and their order in the window list differs between Windows and Wine.
HWND Uppermost(HWND parent, wchar_t const* className, int id) {
  HWND found = nullptr;
  LONG top = LONG_MAX;
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[64]{};
    GetClassNameW(child, name, 64);
    RECT rect{};
    GetWindowRect(child, &rect);
    if (lstrcmpiW(name, className) == 0 && GetDlgCtrlID(child) == id && IsWindowVisible(child) && rect.top < top) {
      found = child;
      top = rect.top;
    }
  }
  return found;
}

// The package tree as a successful extraction leaves it, which the PowerShell stand-in copies to the
// install job's package folder: the staged installer is a stand-in that records its start.
void StageUpdate(std::wstring const& folder) {
  WriteBytes(folder + L"\\WendrakeSetup.exe", ReadBytes(ProgramDirectory() + L"\\install_standins\\fake_setup.exe"));
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\Payload").c_str(), nullptr));
  WriteBytes(folder + L"\\Payload\\Wendrake.exe", {'M', 'Z', 1});
  WriteBytes(folder + L"\\Payload\\WendrakeIme.dll", {'M', 'Z', 2});
  WritePackageManifest(folder, "0.1.4");
}

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ResetMachine();
    for (char const* name : {"manifest.json", "notices.json", kPackageName}) download::Withdraw(name);
    cloud::SetMode("normal");
  }
  void TearDown() override {
    typing.reset();
    if (companion && !companion->ended()) companion->quit();
    companion.reset();
    CoUninitialize();
  }

  // Prints how long each step took, for the run's timings.
  void Done(char const* step) {
    auto const now = steady::now();
    std::printf("[scenario] %s: %lld ms\n", step,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(now - mark).count()));
    mark = now;
  }

  ScratchFolder records{L"scenario-records"};
  std::wstring const voiceLog = records / L"voice.log";
  std::wstring const powerShellLog = records / L"powershell.json";
  std::wstring const setupMarker = records / L"setup.json";
  std::unique_ptr<CompanionRun> companion;
  std::unique_ptr<TypingApp> typing;
  steady::time_point mark = steady::now();

  // A click on a control of the learning card or the word panel, which never take the foreground:
  // the typing application keeps it, or the round would end.
  void clickKeepingForeground(HWND control, std::string const& what) {
    ClickControl(control);
    EXPECT_EQ(GetForegroundWindow(), typing->window()) << what << ": " << ForegroundOwner();
  }
};

TEST_F(Scenario, InstallTypeLearnUpdateUninstall) {
  // The companion's stand-ins read these from its environment, which it inherits from this test.
  ScopedVariable const voice(L"WENDRAKE_VOICE_LOG", voiceLog);
  ScopedVariable const powerShell(L"WENDRAKE_TEST_POWERSHELL_LOG", powerShellLog);
  ScopedVariable const setupRecord(L"WENDRAKE_TEST_SETUP_MARKER", setupMarker);
  ScratchFolder stage(L"scenario-update-stage");
  ASSERT_NO_FATAL_FAILURE(StageUpdate(stage.path()));
  ScopedVariable const extraction(L"WENDRAKE_TEST_POWERSHELL", L"copy=" + stage.path());

  // 1. A fresh machine and its state.
  std::string const before = setup::StateDump();
  ASSERT_EQ(before.find(Utf8(InstallRoot().parent_path().native())), std::string::npos)
      << "step 1: the fresh machine already has an installation:\n" << before;
  Done("1 fresh machine");

  // 2. The installer from the extracted package folder, which never starts the companion.
  BoxRun const installed = RunPackageSetup(L"--quiet");
  ASSERT_TRUE(installed.finished) << "step 2: the installer did not end within two minutes";
  ASSERT_EQ(installed.exit_code, 0u) << "step 2: the installer's exit code, with " << installed.boxes.size()
                                     << " boxes" << (installed.boxes.empty() ? "" : ": " + Utf8(installed.boxes[0].text));
  EXPECT_TRUE(installed.boxes.empty()) << "step 2: a quiet install showed a box";
  std::filesystem::path const folder = VersionFolder();
  std::string const state = setup::StateDump();
  auto const has = [&](std::string const& line) { return state.find(line) != std::string::npos; };
  for (wchar_t const* file : {L"Wendrake.exe", L"WendrakeIme.dll", L"WendrakeSetup.exe", L"rime.dll", L"libsodium.dll",
                              L"Resources\\cedict.tsv", L"wendrake-install.marker"}) {
    EXPECT_TRUE(has("file|" + Utf8((folder / file).native()) + "|plain|")) << "step 2: no " << Utf8(file) << " in\n"
                                                                              << state;
  }
  EXPECT_TRUE(has("key|HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")) << "step 2: no uninstall entry";
  EXPECT_TRUE(has("key|HKLM\\Software\\Classes\\CLSID\\{56C182AF-3A31-445F-A23A-5E7A1B8A42E7}"))
      << "step 2: the text service's class is not registered";
  EXPECT_TRUE(has("key|HKLM\\Software\\Microsoft\\CTF\\TIP\\{56C182AF-3A31-445F-A23A-5E7A1B8A42E7}"))
      << "step 2: the input processor is not registered";
  EXPECT_TRUE(has("file|" + Utf8(wendrake::setup::detail::shortcut_path(false).native()) + "|plain|"))
      << "step 2: no Start-menu shortcut";
  std::wstring const autostart = AutostartCommand();
  ASSERT_EQ(autostart, L"\"" + (folder / L"Wendrake.exe").native() + L"\" --background")
      << "step 2: the autostart value";
  EXPECT_EQ(WaitForCompanionWindow(milliseconds(0)), nullptr) << "step 2: the installer started the companion";
  // The loopback service trusts one device identity only; a real service enrols the new device.
  cloud::InstallFixtureIdentity();
  companion = StartCompanionAsLogon();
  ASSERT_NE(companion->window(), nullptr) << "step 2: the companion started from the autostart value has no window";
  EXPECT_FALSE(IsWindowVisible(companion->window())) << "step 2: --background showed the settings window";
  Done("2 install and logon start");

  ASSERT_EQ(SwitchOnLearning(*companion), "") << "step 2: switching on cloud learning and automatic translation";
  HWND const settings = companion->window();
  Shoot(settings, L"settings");
  // Closing the window hides it; the companion goes on in the notification area.
  SendMessageW(settings, WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(settings); })) << "step 2: the settings window stayed";

  // 3. A typing application creates the installed text service and types two words.
  typing = std::make_unique<TypingApp>();
  EXPECT_EQ(typing->library(), (folder / L"WendrakeIme.dll").native()) << "step 3: the library the application loaded";
  ASSERT_TRUE(typing->foreground()) << "step 3: the typing application did not get the foreground";
  typing->type("nihao");
  HWND candidates = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (candidates = CandidateWindow(typing->processId())) != nullptr; }))
      << "step 3: no candidate window after \"nihao\"";
  Shoot(candidates, L"candidates");
  typing->type(" xuexi");
  ASSERT_TRUE(PumpUntil([&] { return CandidateWindow(typing->processId()) != nullptr; }))
      << "step 3: no candidate window after \"xuexi\"";
  TypingApp::Typed const last = typing->type(" ");
  auto const typed = steady::now();
  EXPECT_EQ(last.eaten, 1) << "step 3: the space that picks 学习 was not taken";
  EXPECT_EQ(typing->text(), L"你好学习") << "step 3: the application's document";
  EXPECT_EQ(typing->editText(), L"你好学习") << "step 3: the application's Edit control";
  EXPECT_TRUE(PumpUntil([&] { return CandidateWindow(typing->processId()) == nullptr; }))
      << "step 3: the candidate window stayed after the commit";
  Done("3 typing");

  // 4. The round reaches the installed companion over the per-user pipe; the translation follows
  // 900 ms after the last packet.
  HWND card = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (card = VisibleWindow(companion->processId(), L"WendrakeLearningPanelV1")) != nullptr; }))
      << "step 4: the learning card did not show";
  HWND const sourceField = Child(card, L"EDIT", 207);
  HWND const translationField = Child(card, L"EDIT", 208);
  ASSERT_TRUE(sourceField && translationField) << "step 4: the card's fields were not found";
  EXPECT_TRUE(typing->waitForCard(L"你好学习", [&] { return WindowText(sourceField); },
                                  [](std::wstring const& text) { return text == L"你好学习"; })
                  .reached)
      << "step 4: the card's source text is \"" << Utf8(WindowText(sourceField)) << "\"";
  std::wstring const translation = L"English for 4 characters";  // the loopback service's answer
  ASSERT_TRUE(PumpUntil([&] { return WindowText(translationField) == translation; }))
      << "step 4: the card's translation is \"" << Utf8(WindowText(translationField)) << "\"";
  auto const waited = std::chrono::duration_cast<milliseconds>(steady::now() - typed).count();
  EXPECT_GE(waited, 880) << "step 4: the translation came before the 900 ms pause";
  std::printf("[scenario] translation shown %lld ms after the last key\n", static_cast<long long>(waited));
  EXPECT_EQ(GetForegroundWindow(), typing->window()) << "step 4: " << ForegroundOwner();
  Shoot(card, L"card-translated");
  Done("4 card and translation");

  // 5. Reading aloud, a click on an English word of the translation (the word panel), a favourite.
  HWND const readButton = Child(card, L"BUTTON", 211);
  ASSERT_TRUE(readButton && IsWindowVisible(readButton))
      << "step 5: no 朗读 button on the card; the card is " << (IsWindowVisible(card) ? "shown" : "hidden") << ", "
      << ForegroundOwner();
  clickKeepingForeground(readButton, "step 5: a click on 朗读");
  EXPECT_TRUE(PumpUntil([&] { return ReadEndedLines(voiceLog).find(Utf8(translation)) != std::string::npos; },
                        seconds(15)))
      << "step 5: the voice stand-in recorded: \"" << ReadEndedLines(voiceLog) << "\"";
  POINT const word = CharacterPoint(translationField, 2);  // inside "English"
  EXPECT_EQ(WindowFromPoint(word), translationField)
      << "step 5: the word is not on the screen; the card is " << (IsWindowVisible(card) ? "shown" : "hidden");
  ClickAt(word);
  EXPECT_EQ(GetForegroundWindow(), typing->window()) << "step 5: a click on \"English\": " << ForegroundOwner();
  DWORD selectionStart = 0, selectionEnd = 0;
  PumpUntil([&] {
    SendMessageW(translationField, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
                 reinterpret_cast<LPARAM>(&selectionEnd));
    return selectionStart == 0 && selectionEnd == 7;
  });
  EXPECT_EQ(selectionStart, 0u) << "step 5: the clicked word's selection";
  EXPECT_EQ(selectionEnd, 7u) << "step 5: the clicked word's selection; the card is "
                              << (IsWindowVisible(card) ? "shown" : "hidden") << ", " << ForegroundOwner()
                              << ", the typing application is process " << typing->processId();
  if (kWordPanelBuilt) {
    HWND panel = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (panel = VisibleWindow(companion->processId(), L"WendrakeWordPanelV1")) != nullptr; }))
        << "step 5: the word panel did not open";
    HWND const title = Uppermost(panel, L"STATIC", 0);
    HWND const meaning = Uppermost(panel, L"EDIT", 0);
    HWND const ai = Child(panel, L"BUTTON", 222);
    ASSERT_TRUE(title && meaning && ai) << "step 5: the word panel's controls were not found";
    EXPECT_EQ(WindowText(title), L"English") << "step 5: the panel's word";
    EXPECT_TRUE(PumpUntil([&] {
      std::wstring const text = WindowText(meaning);
      return text.find(L"英") != std::wstring::npos;
    })) << "step 5: the local meaning is \"" << Utf8(WindowText(meaning)) << "\"";
    Shoot(panel, L"word-panel");
    clickKeepingForeground(ai, "step 5: a click on 语境释义");
    EXPECT_TRUE(PumpUntil([&] { return WindowText(meaning).find(L"测试释义") != std::wstring::npos; }))
        << "step 5: the AI definition is \"" << Utf8(WindowText(meaning)) << "\"";
    Shoot(panel, L"word-panel-ai");
    clickKeepingForeground(Child(panel, L"BUTTON", 223), "step 5: a click on 关闭");
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(panel); })) << "step 5: 关闭 left the panel open";
  } else {
    std::printf("[scenario] step 5: the word panel is not in this build; its part is skipped\n");
  }
  clickKeepingForeground(Child(card, L"BUTTON", 204), "step 5: a click on 展开");
  HWND const favouriteButton = Child(card, L"BUTTON", 202);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(favouriteButton); })) << "step 5: the card did not expand";
  Shoot(card, L"card-expanded");
  std::wstring const favourites = UserDataFolder() + L"\\Favorites";
  clickKeepingForeground(favouriteButton, "step 5: a click on 收藏");
  // The companion may still hold the file it writes; wait until it reads back as a whole record.
  std::vector<std::wstring> saved;
  json favourite;
  ASSERT_TRUE(PumpUntil([&] {
    if (!Exists(favourites) || (saved = ListFolder(favourites)).empty()) return false;
    try {
      favourite = Record(favourites + L"\\" + saved[0]);
    } catch (std::exception const&) {
      return false;
    }
    return !favourite.is_discarded();
  })) << "step 5: no readable favourite file in " << Utf8(favourites);
  ASSERT_EQ(saved.size(), 1u) << "step 5: favourite files";
  EXPECT_NE(favourite.dump().find(Utf8(translation)), std::string::npos) << "step 5: the favourite: " << favourite.dump();
  EXPECT_NE(favourite.dump().find(Utf8(L"你好学习")), std::string::npos) << "step 5: the favourite: " << favourite.dump();
  Done("5 word, reading aloud, favourite");

  // 6. The download host offers a signed 0.1.4 and a notice; the install hands over to the update path.
  int64_t const now = static_cast<int64_t>(std::time(nullptr));
  json manifest = release::Manifest(now);
  manifest["version"] = "0.1.4";
  manifest["build"] = kBuildNumber + 1;
  manifest["url"] = std::string("https://localhost/windows/") + kPackageName;
  manifest["size"] = sizeof kPackageBytes - 1;
  manifest["sha256"] = kPackageSha256;
  download::Publish("manifest.json", release::Envelope(manifest.dump()));
  download::Publish("notices.json", release::Envelope(release::Feed(now).dump()));
  download::Publish(kPackageName, std::string(kPackageBytes, sizeof kPackageBytes - 1));
  ASSERT_EQ(RunProgram((folder / L"Wendrake.exe").native()).exitCode, 0u) << "step 6: the second start";
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(settings); })) << "step 6: the settings window did not show";
  ASSERT_TRUE(BringToFront(settings)) << "step 6: the settings window did not come to the front";
  ClickControl(companion->control(L"BUTTON", 122));
  HWND const checkButton = companion->control(L"BUTTON", 107);
  HWND const installButton = companion->control(L"BUTTON", 109);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(checkButton); })) << "step 6: the update page did not show";
  HWND const status = companion->control(L"EDIT", 0, 1);
  ClickControl(checkButton);
  using namespace services::release::message;
  EXPECT_TRUE(PumpUntil([&] { return IsWindowEnabled(installButton); }, seconds(30)))
      << "step 6: no offer; the update page says \"" << Utf8(WindowText(status)) << "\"";
  EXPECT_EQ(WindowText(status), kUpdateAvailable) << "step 6: the update page's status";
  Shoot(settings, L"update-offer");
  ClickControl(companion->control(L"BUTTON", 108));
  HWND notices = nullptr;
  EXPECT_TRUE(PumpUntil([&] { return (notices = VisibleWindow(companion->processId(), L"WendrakeNoticesV1")) != nullptr; },
                        seconds(30)))
      << "step 6: the notices window did not open; the update page says \"" << Utf8(WindowText(status)) << "\"";
  if (notices) {
    HWND const body = Child(notices, L"EDIT", 0);
    EXPECT_NE(WindowText(body).find(L"服务将于周六维护。"), std::wstring::npos)
        << "step 6: the notices window shows \"" << Utf8(WindowText(body)) << "\"";
    Shoot(notices, L"notices");
    ClickControl(Child(notices, L"BUTTON", 110));
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(notices); })) << "step 6: 关闭 left the notices open";
  }
  ClickControl(installButton);
  HWND confirm = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (confirm = VisibleWindow(companion->processId(), L"#32770")) != nullptr; }))
      << "step 6: no confirmation box for the install";
  ASSERT_TRUE(BringToFront(confirm)) << "step 6: the confirmation box did not come to the front";
  ClickControl(GetDlgItem(confirm, IDOK));
  // The page's status shows the newest of the manager's messages (a notices check may follow the
  // install's), so the hand-over is seen in what PowerShell and the unpacked installer recorded.
  ASSERT_TRUE(PumpUntil([&] { return Exists(setupMarker); }, seconds(60)))
      << "step 6: the unpacked installer was not opened; PowerShell was " << (Exists(powerShellLog) ? "" : "not ")
      << "started; the update page says \"" << Utf8(WindowText(status)) << "\"";
  ASSERT_TRUE(Exists(powerShellLog)) << "step 6: PowerShell was not started";
  json const extracted = Record(powerShellLog);
  std::vector<std::wstring> arguments;
  for (json const& argument : extracted["arguments"]) arguments.push_back(Wide(argument.get<std::string>()));
  ASSERT_EQ(arguments.size(), 13u) << "step 6: PowerShell's command line: " << extracted.value("commandLine", "");
  EXPECT_EQ(arguments[1] + L" " + arguments[2] + L" " + arguments[3] + L" " + arguments[4],
            L"-NoProfile -NonInteractive -ExecutionPolicy Bypass")
      << "step 6: PowerShell's options";
  EXPECT_EQ(arguments[11] + L" " + arguments[12], L"-ExpectedVersion 0.1.4") << "step 6: the version PowerShell checks";
  std::wstring const work = Wide(extracted.value("currentFolder", ""));
  EXPECT_EQ(arguments[6], work + L"\\extract.ps1") << "step 6: the script PowerShell runs";
  std::wstring const archive = work + L"\\update.zip";
  EXPECT_EQ(Exists(archive) ? ReadBytes(archive).size() : 0u, sizeof kPackageBytes - 1)
      << "step 6: the downloaded package";
  EXPECT_EQ(Wide(Record(setupMarker).value("currentFolder", "")), work + L"\\package")
      << "step 6: the installer's folder";
  Done("6 update offer, notice and hand-over");

  // 7. The uninstaller of the version folder: the companion ends, and the machine is as it was but for
  // what an uninstall keeps: the user's own data (settings, device identity, favourites, the update's
  // download folder) and the two folders of the install root.
  typing.reset();
  BoxRun removed = RunInstalledSetup(L"--uninstall --quiet");
  ASSERT_TRUE(removed.finished) << "step 7: the uninstaller did not end within two minutes";
  EXPECT_TRUE(companion->ended(10000)) << "step 7: the companion still runs";
  std::string const unregistered = setup::StateDump();
  bool const serviceGone =
      unregistered.find("key|HKLM\\Software\\Classes\\CLSID\\{56C182AF") == std::string::npos &&
      unregistered.find("key|HKLM\\Software\\Microsoft\\CTF\\TIP\\{56C182AF") == std::string::npos;
  EXPECT_EQ(removed.exit_code, 0u) << "step 7: the uninstaller's exit code, with " << removed.boxes.size() << " boxes"
                                   << (removed.boxes.empty() ? "" : ": " + Utf8(removed.boxes[0].text))
                                   << "; the text service is " << (serviceGone ? "" : "still ") << "registered";
  // A running uninstaller cannot delete its own file: it moves it out of the version folder, which goes
  // at once, and leaves it with the folder it waits in for the restart, which this stands in for.
  EXPECT_FALSE(Exists(folder.native())) << "step 7: the version folder stays";
  std::wstring const aside = (InstallRoot().parent_path() / L".removed").native();
  std::vector<std::wstring> const deleted = RestartDeletions();
  EXPECT_TRUE(deleted.size() == 2 && deleted[0].rfind(aside + L"\\WendrakeSetup-", 0) == 0 && deleted[1] == aside)
      << "step 7: what the uninstall left for the restart";
  std::string after = setup::DumpWithout(setup::StateDump(), UserDataFolder());
  for (std::filesystem::path const& kept : {InstallRoot().parent_path(), InstallRoot()}) {
    std::string const line = "dir|" + Utf8(kept.native()) + "|plain\n";
    size_t const found = after.find(line);
    EXPECT_NE(found, std::string::npos) << "step 7: the install root folder " << Utf8(kept.native()) << " is gone";
    if (found != std::string::npos) after.erase(found, line.size());
  }
  EXPECT_TRUE(before == after) << "step 7: the machine after the uninstall differs:" << setup::DumpDiff(before, after);
  EXPECT_TRUE(Exists(favourites + L"\\" + saved[0])) << "step 7: the favourite was removed";
  Done("7 uninstall");
}

}  // namespace
}  // namespace wendrake::testing::system
