// Opening the word panel in the real Wendrake.exe, 30 times: from the press of a click on "Hello" of
// the translated card to the panel being visible, and to its local meaning being shown. The sender
// program owns the foreground, the loopback service translates the round, the shipped glossary
// answers the lookup. Run at a DPI in the desktop prefix: `ctest -L bench -R word_panel_bench`.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "ime/learning_channel.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/companion_run.h"
#include "tests/support/gui.h"
#include "tests/support/packet_sender/sender_process.h"

namespace {

namespace harness = wendrake::testing;
using wendrake::bench::Counter;
using wendrake::bench::Microseconds;
using wendrake::bench::Percentile;

constexpr int kRuns = 30;
constexpr char kStream[] = "00112233445566778899aabbccddeeff";
// "Hello, I am studying English today." for the loopback service.
constexpr char kKnown[] =
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xBB\x8A\xE5\xA4\xA9\xE6\x88\x91\xE5\x9C\xA8\xE5\xAD\xA6\xE4\xB9\xA0"
    "\xE8\x8B\xB1\xE8\xAF\xAD\xE3\x80\x82";
constexpr wchar_t kLookingUp[] = L"正在查询本机词典…";

int Fail(char const* what) {
  std::printf("word_panel_bench: %s\n", what);
  return 1;
}

// The panel shows its local meaning once none of its fields reads the lookup's waiting text any more
// (the text is set before the panel is shown).
bool MeaningShown(HWND panel) {
  for (HWND child = FindWindowExW(panel, nullptr, L"Edit", nullptr); child;
       child = FindWindowExW(panel, child, L"Edit", nullptr)) {
    if (harness::WindowText(child) == kLookingUp) return false;
  }
  return true;
}

void Report(char const* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-34s median %8.2f ms  p95 %8.2f ms  min %8.2f ms  max %8.2f ms\n", what, Percentile(values, 0.5),
              Percentile(values, 0.95), values.front(), values.back());
}

}  // namespace

int main() {
  harness::cloud::InstallFixtureIdentity();
  harness::cloud::SetMode("normal");
  wendrake::tests::SenderProcess sender(L"");
  harness::CompanionRun companion;
  if (!harness::StartLearning(companion)) return Fail("the companion did not start");
  HWND const card = FindWindowW(L"WendrakeLearningPanelV1", nullptr);
  HWND const panel = FindWindowW(L"WendrakeWordPanelV1", nullptr);
  if (sender.command("foreground") != "foreground 1") return Fail("the sender did not get the foreground");
  std::string const packet = wendrake::ime::Packet("sentence", kStream, 1, kKnown, 120, 240);
  if (sender.command("send " + wendrake::tests::Hex(packet)).rfind("handled ", 0) != 0) return Fail("packet lost");
  HWND const translation = harness::ChildWithId(card, L"Edit", 208);
  if (!harness::PumpUntil([&] { return IsWindowVisible(card) != FALSE; })) return Fail("no card");
  SendMessageW(card, WM_COMMAND, 200, 0);
  if (!harness::PumpUntil([&] { return !harness::WindowText(translation).empty(); }, std::chrono::seconds(30))) {
    return Fail("no translation");
  }

  std::vector<double> visible;
  std::vector<double> shown;
  for (int run = 0; run < kRuns; ++run) {
    SendMessageW(panel, WM_COMMAND, 223, 0);  // 关闭
    // Two presses on one point within the double-click time are a double click, which selects the word
    // itself: the edit then has a selection and the click opens nothing.
    harness::PumpFor(std::chrono::milliseconds(GetDoubleClickTime() + 100));
    LRESULT const at = SendMessageW(translation, EM_POSFROMCHAR, 1, 0);
    POINT const point =
        harness::ScreenPoint(translation, {static_cast<short>(LOWORD(at)) + 2, static_cast<short>(HIWORD(at)) + 10});
    harness::MoveMouse(point);
    int64_t const start = Counter();
    harness::MouseButton(true, point);
    harness::MouseButton(false, point);
    int64_t seen = 0;
    int64_t done = 0;
    int64_t const deadline = start + static_cast<int64_t>(10e6 / Microseconds(1));  // 10 s
    while (done == 0 && Counter() < deadline) {
      if (seen == 0 && IsWindowVisible(panel)) seen = Counter();
      if (seen != 0 && MeaningShown(panel)) done = Counter();
    }
    if (done == 0) {
      std::printf("run %d: panel %s, clicked at %ld,%ld on control %d\n", run, seen ? "shown" : "not shown", point.x,
                  point.y, GetDlgCtrlID(WindowFromPoint(point)));
      return Fail("the panel did not show a meaning");
    }
    visible.push_back(Microseconds(seen - start) / 1000);
    shown.push_back(Microseconds(done - start) / 1000);
    DWORD process = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &process);
    if (process != sender.processId()) return Fail("the sender lost the foreground");
  }
  std::printf("word panel, real Wendrake.exe at %u DPI, %d openings by a click on \"Hello\"\n", harness::TestDpi(),
              kRuns);
  Report("click to panel visible", visible);
  Report("click to local meaning shown", shown);
  return companion.quit() == 0 ? 0 : Fail("the companion did not quit");
}
