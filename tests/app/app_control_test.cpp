// The control receiver of a companion running in the test process, with the real per-user names.
// The sender is a copy of this test program started with "--sender", so it runs the same executable
// as the receiver; its exit code is the receiver's answer.
//
//   app_control_test.exe --sender <receiver window> <variant>
//   app_control_test.exe --control <class name> <sid>   ControlExisting for settings; the exit code is
//                                                         the milliseconds it took, plus 100000 if accepted
//   app_control_test.exe --quit                           the companion's own "--quit" run
#include "app/app.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/handles.h"
#include "tests/app/fakes.h"
#include "tests/support/gui.h"
#include "tests/support/test_support.h"

namespace wendrake::app {
namespace {

using Clock = std::chrono::steady_clock;

int SendVariant(HWND target, std::string const& variant) {
  common::WindowHandle own(CreateWindowExW(0, L"STATIC", L"Wendrake control", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           GetModuleHandleW(nullptr), nullptr));
  wchar_t buffer[32]{};
  COPYDATASTRUCT data{kControlTag, kSettingsBytes, buffer};
  std::memcpy(buffer, kSettingsPayload, kSettingsBytes);
  HWND sender = own.get();
  if (variant == "quit" || variant == "quit42") {
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, kQuitPayload, kQuitBytes);
    data.cbData = variant == "quit" ? kQuitBytes : kSettingsBytes;
  } else if (variant == "settings34") {
    data.cbData = kQuitBytes;
  } else if (variant == "tag") {
    data.dwData = 0x51474457;  // the tag's bytes the other way round
  } else if (variant == "nodata") {
    data.lpData = nullptr;
  } else if (variant == "ownwindow") {
    sender = target;  // one of the receiver's own windows
  } else if (variant == "notwindow") {
    sender = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ff0));
  }
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(sender), reinterpret_cast<LPARAM>(&data),
                           SMTO_BLOCK | SMTO_ABORTIFHUNG, 10000, &result)) {
    return 99;
  }
  return static_cast<int>(result);
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::fakes::Reset();
    detail::AppSeams seams;
    seams.setTimer = [](UINT_PTR, UINT) {};
    seams.killTimer = [](UINT_PTR) {};
    app = std::make_unique<App>(GetModuleHandleW(nullptr), std::move(seams));
    ASSERT_EQ(app->Start(false), App::kRunning);
    className = kMainClassPrefix + app->userSid;
  }

  void TearDown() override {
    if (!app->exiting) PostMessageW(app->settingsWindow, kQuitMessage, 0, 0);
    pumpUntil(nullptr, std::chrono::seconds(10));
    app.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  // Dispatches messages until `process` ends (or, without one, until WM_QUIT); its exit code.
  DWORD pumpUntil(HANDLE process, std::chrono::milliseconds patience) {
    bool const done = testing::PumpUntil(
        [&] { return process ? WaitForSingleObject(process, 0) == WAIT_OBJECT_0 : quitSeen; }, patience, &quitSeen);
    if (!done) return 98;
    DWORD code = 0;
    if (process) GetExitCodeProcess(process, &code);
    return code;
  }

  DWORD run(std::wstring const& program, std::wstring const& arguments) {
    common::KernelHandle const process = testing::StartProgram(program, arguments);
    return pumpUntil(process.get(), std::chrono::seconds(30));
  }

  DWORD send(std::string const& variant, std::wstring const& program = OwnExecutable()) {
    return run(program, L"--sender " + std::to_wstring(reinterpret_cast<uintptr_t>(app->settingsWindow)) + L" " +
                            std::wstring(variant.begin(), variant.end()));
  }

  std::unique_ptr<App> app;
  std::wstring className;
  bool quitSeen = false;
};

TEST_F(ControlTest, TheSettingsMessageShowsTheSettingsWindowAndEndsTheRound) {
  app->round.source = {4242, 1};
  app->round.text = "x";
  EXPECT_EQ(send("settings"), 1u);
  EXPECT_TRUE(IsWindowVisible(app->settingsWindow));
  EXPECT_EQ(app->round.source.processId, 0u);
  EXPECT_EQ(app->round.text, "");
  EXPECT_FALSE(app->exiting);
}

TEST_F(ControlTest, TheQuitMessageEndsTheCompanionAfterTheAnswer) {
  EXPECT_EQ(send("quit"), 1u);
  pumpUntil(nullptr, std::chrono::seconds(10));
  EXPECT_TRUE(quitSeen);
  EXPECT_TRUE(app->exiting);
  EXPECT_FALSE(IsWindow(app->settingsWindow));
}

TEST_F(ControlTest, EveryOtherMessageIsRefused) {
  testing::ScratchFolder folder(L"wendrake-control");
  std::wstring const copy = folder / L"app_control_test.exe";
  ASSERT_TRUE(CopyFileW(OwnExecutable().c_str(), copy.c_str(), FALSE));
  struct Row {
    char const* variant;
    std::wstring program;
  };
  Row const rows[] = {
      {"quit42", OwnExecutable()},      // the quit payload with the settings size
      {"settings34", OwnExecutable()},  // and the other way round
      {"tag", OwnExecutable()},
      {"nodata", OwnExecutable()},
      {"ownwindow", OwnExecutable()},  // the companion's own window named as the sender
      {"notwindow", OwnExecutable()},
      {"settings", copy},  // another executable
      {"quit", copy},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(send(row.variant, row.program), 0u) << row.variant;
    EXPECT_FALSE(app->exiting) << row.variant;
    EXPECT_FALSE(IsWindowVisible(app->settingsWindow)) << row.variant;
    pumpUntil(nullptr, std::chrono::milliseconds(50));
    EXPECT_FALSE(quitSeen) << row.variant;
  }
}

WNDPROC g_original = nullptr;
LRESULT CALLBACK SlowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) Sleep(3000);
  return CallWindowProcW(g_original, window, message, wParam, lParam);
}

TEST_F(ControlTest, TheSenderGivesUpOnABlockedReceiverAfterTwoSeconds) {
  g_original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(app->settingsWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SlowProc)));
  DWORD const code = run(OwnExecutable(), L"--control " + className + L" " + app->userSid);
  SetWindowLongPtrW(app->settingsWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_original));
  EXPECT_LT(code, 100000u) << "accepted";
  EXPECT_GE(code, 1900u);
  EXPECT_LE(code, 2900u);
}

// "--quit" against a companion that accepts the quit message but does not end: here the companion
// lives in the test process, which outlasts the wait. The run gives up after its 40 seconds with 2,
// which the installer reads as a companion that did not stop.
TEST_F(ControlTest, QuitExitsWithTwoWhenTheCompanionOutlastsFortySeconds) {
  auto const started = Clock::now();
  common::KernelHandle const process = testing::StartProgram(OwnExecutable(), L"--quit");
  DWORD const code = pumpUntil(process.get(), std::chrono::seconds(60));
  auto const taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_EQ(code, 2u);
  EXPECT_TRUE(quitSeen);  // the message was accepted and the companion's loop ended
  EXPECT_GE(taken, 40000);
  EXPECT_LT(taken, 46000);
}

}  // namespace
}  // namespace wendrake::app

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--quit") return wendrake::app::Main(GetModuleHandleW(nullptr));
  if (argc == 4 && std::string(argv[1]) == "--sender") {
    return wendrake::app::SendVariant(reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(argv[2]))), argv[3]);
  }
  if (argc == 4 && std::string(argv[1]) == "--control") {
    std::string const name = argv[2];
    std::string const sid = argv[3];
    auto const started = std::chrono::steady_clock::now();
    bool const accepted = wendrake::app::ControlExisting(std::wstring(name.begin(), name.end()),
                                                         std::wstring(sid.begin(), sid.end()), false);
    auto const taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return static_cast<int>(taken.count()) + (accepted ? 100000 : 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
