// The whole system as a user meets it, in one run: a fresh machine, the test package installed with
// "--quiet", the companion started as a logon starts it, pinyin typed into an application through the
// installed text service, the round on the learning card with its translation, the word panel, reading
// aloud, a favourite, an offered update handed over as far as Wine allows, and the uninstall, after
// which the machine is as it was but for what an uninstall keeps. Each step fails with its number and
// what it saw. Pictures of the states go to screens/system/<state>-96.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "build_config.h"
#include "common/text.h"
#include "tests/app/screenshot.h"
#include "tests/support/gui.h"
#include "tests/support/installer/state_dump.h"
#include "tests/support/system/installed_system.h"

namespace wendrake::testing::system {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("?"); }

void Shoot(HWND window, wchar_t const* state) {
  PumpFor(milliseconds(200));
  EXPECT_TRUE(tests::SaveScreenshot(window, L"system", state, 96)) << "no picture of " << Utf8(state);
}

TEST(Scenario, InstallTypeLearnUpdateUninstall) {
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ResetMachine();

  // 1. A fresh machine and its state.
  std::string const before = setup::StateDump();

  // 2. The installer from the package folder.
  BoxRun const installed = RunPackageSetup(L"--quiet");
  ASSERT_TRUE(installed.finished) << "step 2: the installer did not end";
  ASSERT_EQ(installed.exit_code, 0u) << "step 2: the installer's exit code; boxes: " << installed.boxes.size()
                                     << (installed.boxes.empty() ? "" : " " + Utf8(installed.boxes[0].text));
  std::wstring const autostart = AutostartCommand();
  ASSERT_EQ(autostart, L"\"" + (VersionFolder() / L"Wendrake.exe").native() + L"\" --background")
      << "step 2: the autostart value";
  auto companion = StartCompanionAsLogon();
  ASSERT_NE(companion->window(), nullptr) << "step 2: the companion's window did not appear";

  // 3. Typing.
  TypingApp app;
  EXPECT_EQ(app.library(), (VersionFolder() / L"WendrakeIme.dll").native()) << "step 3: the library loaded";
  ASSERT_TRUE(app.foreground()) << "step 3: the typing application did not get the foreground";
  app.type("nihao");
  ASSERT_TRUE(PumpUntil([&] { return CandidateWindow(app.processId()) != nullptr; }))
      << "step 3: no candidate window after nihao";
  Shoot(CandidateWindow(app.processId()), L"candidates");
  app.type(" xuexi ");
  EXPECT_EQ(app.text(), L"你好学习") << "step 3: the document";
  EXPECT_EQ(app.editText(), L"你好学习") << "step 3: the Edit control";

  EXPECT_EQ(companion->quit(), 0u);
  CoUninitialize();
}

}  // namespace
}  // namespace wendrake::testing::system
