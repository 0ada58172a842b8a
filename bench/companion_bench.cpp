// The companion's UI inbox under load, and one packet from the sender's send to the round's new
// revision, with a companion App in this process (real per-user names) and packet_sender.exe:
// `ctest -L bench -R companion_bench`, or `wine build/tests/bin/companion_bench.exe`.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench/timing.h"
#include "ime/learning_channel.h"
#include "tests/support/packet_sender/sender_process.h"

namespace {

using wendrake::app::App;
using wendrake::app::UiEvent;

using wendrake::bench::Counter;
using wendrake::bench::Microseconds;
using wendrake::bench::Percentile;

// Watches the settings window's drain messages: what waited, when each drain ended, revisions.
struct Watch {
  // Set in main before the window procedure is replaced; WatchProc dereferences it on every drain
  // message, so the order in main matters.
  App* app = nullptr;
  // The procedure that SetWindowLongPtrW returned; every message, drain or not, is passed on to
  // it.
  WNDPROC original = nullptr;
  // Both counters are zeroed at the end of PostCost, so Flood's figures start from nothing.
  size_t drains = 0;
  // The largest number of Input events found in the inbox when a drain began.
  size_t mostWaiting = 0;
  std::vector<double> latencies;  // Post to the end of the drain that applied it, µs
  // Atomic because the sending thread in Packets polls these while WatchProc writes them on the UI
  // thread.
  std::atomic<uint64_t> revision{0};
  // The Counter value at the end of the drain that last changed the round's revision.
  std::atomic<int64_t> revisedAt{0};
};
Watch g_watch;

LRESULT CALLBACK WatchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != wendrake::app::kDrainMessage) return CallWindowProcW(g_watch.original, window, message, wParam, lParam);
  ++g_watch.drains;
  // The stamps are copied under the lock before the original procedure runs, since that call
  // empties the inbox.
  std::vector<int64_t> posted;
  {
    std::lock_guard lock(g_watch.app->inboxMutex);
    size_t inputs = 0;
    for (auto const& event : g_watch.app->inbox) {
      if (event.kind != UiEvent::Input) continue;
      ++inputs;
      // Flood stores a Counter value here; an event whose generation is zero is not timed.
      posted.push_back(static_cast<int64_t>(event.input.generation));
    }
    g_watch.mostWaiting = std::max(g_watch.mostWaiting, inputs);
  }
  // The end time is taken only after the original procedure returns, so each latency includes
  // applying the event.
  LRESULT const result = CallWindowProcW(g_watch.original, window, message, wParam, lParam);
  int64_t const done = Counter();
  for (int64_t at : posted) {
    if (at != 0) g_watch.latencies.push_back(Microseconds(done - at));
  }
  // A change in revision after this drain is credited to it, and Packets reads revisedAt to end
  // its wait.
  if (g_watch.app->round.revision != g_watch.revision) {
    g_watch.revisedAt = done;
    g_watch.revision = g_watch.app->round.revision;
  }
  return result;
}

// At most `limit` messages: under the flood the queue never runs dry.
void Pump(int limit = 1 << 30) {
  // The default limit is large enough to empty the queue; Flood passes 64 so that control returns
  // to its clock check.
  MSG message;
  while (limit-- > 0 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// One thread: the cost of App::Post against that of the PostMessageW it makes, so that the share of
// Wine's server call is seen.
void PostCost(App& app) {
  constexpr int kCount = 2000;
  int64_t start = Counter();
  // The bare PostMessageW is timed first as the baseline for App::Post.
  for (int i = 0; i < kCount; ++i) PostMessageW(app.settingsWindow, WM_NULL, 0, 0);
  double const post = Microseconds(Counter() - start) / kCount;
  // Drains the WM_NULL messages so they do not lie in the queue during the second loop.
  Pump();
  // Snapshot, so that the printed drain count covers only the App::Post loop.
  size_t const drains = g_watch.drains;
  start = Counter();
  for (int i = 0; i < kCount; ++i) {
    UiEvent event;
    event.kind = UiEvent::Input;
    app.Post(std::move(event));
  }
  double const queued = Microseconds(Counter() - start) / kCount;
  Pump();
  std::printf("post: App::Post %.1f us per event on one thread, of which PostMessageW %.1f us (%u drains)\n", queued,
              post, static_cast<unsigned>(g_watch.drains - drains));
  g_watch.latencies.clear();
  g_watch.mostWaiting = 0;
  g_watch.drains = 0;
}

void Flood(App& app) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> posts{0};
  std::vector<std::thread> threads;
  // Four producers post Input events as fast as they can until stop is set.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        UiEvent event;
        event.kind = UiEvent::Input;
        // The post time, read back in WatchProc to give the latency from Post to applied.
        event.input.generation = static_cast<uint64_t>(Counter());
        event.inputSerial = ++app.inputSerial;
        app.Post(std::move(event));
        ++posts;
      }
    });
  }
  auto const start = std::chrono::steady_clock::now();
  // For 2 s the UI thread pumps at most 64 messages, then waits up to 1 ms for more.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    Pump(64);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  stop = true;
  // Taken before the join and the final pumps, so it counts only the inputs applied during the
  // flood.
  size_t const appliedInFlood = g_watch.latencies.size();
  for (auto& thread : threads) thread.join();
  // About half a second of pumping to apply what is still waiting; the "in all" figure includes
  // these.
  for (int i = 0; i < 50; ++i) {
    Pump();
    Sleep(10);
  }
  std::printf("flood: %llu posts by 4 threads in 2 s, %zu inputs applied meanwhile (%.0f per second), %zu in all\n",
              static_cast<unsigned long long>(posts.load()), appliedInFlood, static_cast<double>(appliedInFlood) / 2.0,
              g_watch.latencies.size());
  std::printf("flood: most inputs waiting %zu (bound 128); Post to applied median %.0f us, p99 %.0f us\n",
              g_watch.mostWaiting, Percentile(g_watch.latencies, 0.5), Percentile(g_watch.latencies, 0.99));
  // Every Post of an input posts one drain message: fewer messages than posts are PostMessageW failures.
  std::printf("flood: PostMessageW failures %lld\n",
              static_cast<long long>(posts.load()) - static_cast<long long>(g_watch.drains));
}

void Packets(App& app) {
  wendrake::tests::SenderProcess sender(L"");
  // Anything but the reply "foreground 1" ends the packet run.
  if (sender.command("foreground") != "foreground 1") {
    std::printf("packets: the sender did not get the foreground\n");
    return;
  }
  // The pipe name depends on the user's SID, so it is the companion's real per-user pipe.
  std::wstring const pipe = L"\\\\.\\pipe\\WendrakeLearning-" + app.userSid;
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::thread sending([&] {
    for (int i = 0; i < 1000; ++i) {
      // Waits up to 20 s for a free pipe instance before each send.
      WaitNamedPipeW(pipe.c_str(), 20000);
      // Taken before the send, so that any later change of revision is credited to this packet.
      uint64_t const before = g_watch.revision;
      std::string const packet = wendrake::ime::Packet("sentence", "00112233445566778899aabbccddeeff", i + 1,
                                                       "sentence " + std::to_string(i), 0, 0);
      std::string const answer = sender.command("send " + wendrake::tests::Hex(packet));
      // The reply must begin with "handled "; substr(8) skips those eight characters to reach the
      // number, which is subtracted from revisedAt and so must be on the same clock as Counter.
      if (answer.rfind("handled ", 0) != 0) break;
      int64_t const sent = std::stoll(answer.substr(8));
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (g_watch.revision == before && std::chrono::steady_clock::now() < deadline) Sleep(0);
      // A packet that brings no new revision within 10 s ends the run; the printed count shows how
      // many got through.
      if (g_watch.revision == before) break;
      latencies.push_back(Microseconds(g_watch.revisedAt - sent));
    }
    done = true;
  });
  // Revisions change only while this thread dispatches drain messages, so it must keep pumping
  // until the sender finishes.
  while (!done) {
    Pump();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  sending.join();
  std::printf("packets: %zu of 1000 from send to the new revision: median %.0f us, p99 %.0f us\n", latencies.size(),
              Percentile(latencies, 0.5), Percentile(latencies, 0.99));
}

}  // namespace

int main() {
  // Unbuffered, so that each line appears as soon as its stage ends.
  setvbuf(stdout, nullptr, _IONBF, 0);
  wendrake::app::detail::AppSeams seams;
  seams.setTimer = [](UINT_PTR, UINT) {};  // no timer 2: the foreground check is not measured
  seams.killTimer = [](UINT_PTR) {};
  App app(GetModuleHandleW(nullptr), std::move(seams));
  if (app.Start(false) != App::kRunning) {
    std::printf("the companion did not start\n");
    return 1;
  }
  g_watch.app = &app;
  // Subclasses the settings window so that WatchProc sees every drain message.
  g_watch.original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(app.settingsWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchProc)));
  PostCost(app);
  Flood(app);
  g_watch.latencies.clear();
  Packets(app);
  app.Exit();
  // Dispatches the messages that Exit leaves behind before the process returns.
  Pump();
  return 0;
}
