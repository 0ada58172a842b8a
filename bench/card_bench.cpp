// The learning card's latency with a companion App in this process (real per-user names, real
// windows) and packet_sender.exe in the foreground, over 300 rounds: from the sender's write of a
// packet to the card shown with its sentence, coming up from hidden and already shown, and from a
// translation's answer reaching the UI inbox to the translated card laid out; then what the window calls alone cost, since under Wine they
// measure Wine. Run at a DPI in the desktop prefix: `ctest -L bench -R card_bench`.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/toolkit.h"
#include "bench/timing.h"
#include "ime/learning_channel.h"
#include "tests/support/packet_sender/sender_process.h"

namespace {

using wendrake::app::App;
using wendrake::app::UiEvent;

constexpr int kRounds = 300;
constexpr char kStream[] = "00112233445566778899aabbccddeeff";

using wendrake::bench::Counter;
using wendrake::bench::Microseconds;
using wendrake::bench::Percentile;

std::wstring Text(HWND control) {
  wchar_t buffer[256]{};
  SendMessageW(control, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

// Every SetWindowPos of this program, through its import entry: the calls and the time spent in the
// outermost ones (a move of the card runs its WM_SIZE layout inside, so the inner calls are not added
// again; the layout's own code inside is counted as the outer call's).
using SetWindowPosFunction = BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT);
extern "C" SetWindowPosFunction __imp_SetWindowPos;
SetWindowPosFunction g_setWindowPos = nullptr;
int g_setWindowPosDepth = 0;
int64_t g_setWindowPosTicks = 0;
int g_setWindowPosCalls = 0;

BOOL WINAPI TimedSetWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags) {
  ++g_setWindowPosCalls;
  int64_t const start = g_setWindowPosDepth++ == 0 ? Counter() : 0;
  BOOL const result = g_setWindowPos(window, after, x, y, width, height, flags);
  if (--g_setWindowPosDepth == 0) g_setWindowPosTicks += Counter() - start;
  return result;
}

void TimeSetWindowPos() {
  DWORD old = 0;
  if (!VirtualProtect(&__imp_SetWindowPos, sizeof(void*), PAGE_READWRITE, &old)) return;
  g_setWindowPos = __imp_SetWindowPos;
  __imp_SetWindowPos = TimedSetWindowPos;
  VirtualProtect(&__imp_SetWindowPos, sizeof(void*), old, &old);
}

// Watches the settings window's drain messages: when the one that showed what is awaited ends, and
// how long the drains took and how much of that was SetWindowPos.
struct Watch {
  App* app = nullptr;
  WNDPROC original = nullptr;
  std::wstring awaited;  // the source field's text, empty: nothing awaited
  std::atomic<int64_t> shownAt{0};
  int64_t drainTicks = 0;
  int64_t setWindowPosTicks = 0;
  int setWindowPosCalls = 0;
};
Watch g_watch;

LRESULT CALLBACK WatchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  bool const drain = message == wendrake::app::kDrainMessage;
  int64_t const start = Counter();
  int64_t const inSetWindowPos = g_setWindowPosTicks;
  int const calls = g_setWindowPosCalls;
  LRESULT const result = CallWindowProcW(g_watch.original, window, message, wParam, lParam);
  if (drain) {
    g_watch.drainTicks += Counter() - start;
    g_watch.setWindowPosTicks += g_setWindowPosTicks - inSetWindowPos;
    g_watch.setWindowPosCalls += g_setWindowPosCalls - calls;
  }
  if (message == wendrake::app::kDrainMessage && !g_watch.awaited.empty() && IsWindowVisible(g_watch.app->card) &&
      Text(g_watch.app->sourceField) == g_watch.awaited) {
    g_watch.awaited.clear();
    g_watch.shownAt = Counter();
  }
  return result;
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

template <typename Done>
bool PumpUntil(Done done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump();
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  return true;
}

// The median of `count` runs of `call`, in µs.
template <typename Call>
double MedianCost(int count, Call call) {
  std::vector<double> costs;
  for (int i = 0; i < count; ++i) {
    int64_t const start = Counter();
    call();
    costs.push_back(Microseconds(Counter() - start));
  }
  return Percentile(costs, 0.5);
}

int Run(App& app) {
  wendrake::tests::SenderProcess sender(L"");
  if (sender.command("foreground") != "foreground 1") {
    std::printf("the sender did not get the foreground\n");
    return 1;
  }
  std::wstring const pipe = L"\\\\.\\pipe\\WendrakeLearning-" + app.userSid;
  std::vector<double> shown;
  std::vector<double> refreshed;
  std::vector<double> translated;
  struct Share {
    int64_t drain = 0;
    int64_t setWindowPos = 0;
    int calls = 0;
  } showing, refreshing, translating;
  auto const take = [](Share& share) {
    share.drain += g_watch.drainTicks;
    share.setWindowPos += g_watch.setWindowPosTicks;
    share.calls += g_watch.setWindowPosCalls;
    g_watch.drainTicks = g_watch.setWindowPosTicks = 0;
    g_watch.setWindowPosCalls = 0;
  };
  uint64_t generation = 0;
  // A sentence from the sender until the card shows it: from the write to the card shown, in µs; a
  // negative value when it did not show.
  auto const deliver = [&](std::string const& text) {
    g_watch.awaited = wendrake::app::Wide(text);
    g_watch.shownAt = 0;
    std::string answer;
    std::thread sending([&] {
      WaitNamedPipeW(pipe.c_str(), 20000);
      std::string const packet = wendrake::ime::Packet("sentence", kStream, ++generation, text, 120, 240);
      answer = sender.command("send " + wendrake::tests::Hex(packet));
    });
    bool const arrived = PumpUntil([&] { return g_watch.shownAt != 0; });
    sending.join();
    if (!arrived || answer.rfind("handled ", 0) != 0) {
      std::printf("the card did not show the sentence (%s)\n", answer.c_str());
      return -1.0;
    }
    return Microseconds(g_watch.shownAt - std::stoll(answer.substr(8)));
  };
  int const translatedHeight = wendrake::app::detail::Scale(176, app.cardDpi);
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts with the card hidden, as when the user comes back to typing.
    app.Invalidate(true);
    Pump();
    g_watch.drainTicks = g_watch.setWindowPosTicks = 0;
    g_watch.setWindowPosCalls = 0;
    std::string const text = "\xE4\xBD\xA0\xE5\xA5\xBD " + std::to_string(round);  // 你好 n
    double const first = deliver(text);
    if (first < 0) return 1;
    shown.push_back(first);
    take(showing);
    // The next word of the same typing, to the card already shown.
    double const next = deliver(text + "\xE5\xAD\xA6");  // 学
    if (next < 0) return 1;
    refreshed.push_back(next);
    take(refreshing);

    UiEvent event;
    event.kind = UiEvent::Translation;
    event.ticket = app.round.Ticket();
    event.inputSerial = app.inputSerial;
    event.translation = {true, L"Hello, I am studying English today.", L"ok"};
    app.translationPending = true;
    int64_t const answered = Counter();
    app.Post(std::move(event));
    bool const laidOut = PumpUntil([&] {
      RECT rect{};
      GetWindowRect(app.card, &rect);
      return !app.translationPending && rect.bottom - rect.top == translatedHeight &&
             IsWindowVisible(app.copyButton);
    });
    if (!laidOut) {
      std::printf("round %d: the translation was not laid out\n", round);
      return 1;
    }
    translated.push_back(Microseconds(Counter() - answered));
    take(translating);
  }
  std::printf("card at %u DPI, %d rounds\n", app.cardDpi, kRounds);
  std::printf("  packet write to the card shown with its sentence: median %.0f us, p99 %.0f us\n",
              Percentile(shown, 0.5), Percentile(shown, 0.99));
  std::printf("  packet write to the shown card with the next sentence: median %.0f us, p99 %.0f us\n",
              Percentile(refreshed, 0.5), Percentile(refreshed, 0.99));
  std::printf("  translation answer to the translated card laid out: median %.0f us, p99 %.0f us\n",
              Percentile(translated, 0.5), Percentile(translated, 0.99));
  for (auto const& [name, share] :
       {std::pair{"showing", showing}, std::pair{"refreshing", refreshing}, std::pair{"translating", translating}}) {
    std::printf("  %s: the UI's drain %.0f us a round, of which SetWindowPos %.0f us (%.0f%%, %.1f calls)\n", name,
                Microseconds(share.drain) / kRounds, Microseconds(share.setWindowPos) / kRounds,
                share.drain ? 100.0 * static_cast<double>(share.setWindowPos) / static_cast<double>(share.drain) : 0.0,
                static_cast<double>(share.calls) / kRounds);
  }

  // What one refresh and its window calls cost with the card shown and nothing to change.
  HWND const child = app.noteField;
  RECT placed{};
  GetWindowRect(child, &placed);
  MapWindowPoints(nullptr, app.card, reinterpret_cast<POINT*>(&placed), 2);
  RECT card{};
  GetWindowRect(app.card, &card);
  double const refresh = MedianCost(200, [&] { app.RefreshCard(); });
  double const layout = MedianCost(200, [&] { app.LayoutLearning(); });
  double const childMove = MedianCost(200, [&] {
    SetWindowPos(child, nullptr, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
                 SWP_NOACTIVATE | SWP_NOZORDER);
  });
  double const childShow = MedianCost(200, [&] { ShowWindow(child, SW_SHOWNOACTIVATE); });
  double const cardRaise = MedianCost(200, [&] {
    SetWindowPos(app.card, HWND_TOPMOST, card.left, card.top, card.right - card.left, card.bottom - card.top,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE);
  });
  double const cardMove = MedianCost(200, [&] {
    SetWindowPos(app.card, nullptr, card.left, card.top, card.right - card.left, card.bottom - card.top,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOZORDER);
  });
  std::printf("  unchanged: RefreshCard %.0f us, LayoutLearning %.0f us\n", refresh, layout);
  std::printf("  one SetWindowPos of a child %.0f us, ShowWindow of a shown child %.0f us\n", childMove, childShow);
  std::printf("  SetWindowPos of the shown card: raised %.0f us, in its place (SWP_NOZORDER) %.0f us\n", cardRaise,
              cardMove);
  return 0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  wendrake::app::detail::AppSeams seams;
  seams.setTimer = [](UINT_PTR, UINT) {};  // no foreground timer: the round ends only where the bench says
  seams.killTimer = [](UINT_PTR) {};
  App app(GetModuleHandleW(nullptr), std::move(seams));
  if (app.Start(false) != App::kRunning) {
    std::printf("the companion did not start\n");
    return 1;
  }
  app.cloudLearning = true;
  app.Invalidate(false);
  TimeSetWindowPos();
  g_watch.app = &app;
  g_watch.original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(app.settingsWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchProc)));
  int const code = Run(app);
  app.Exit();
  Pump();
  return code;
}
