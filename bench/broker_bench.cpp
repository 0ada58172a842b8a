// The companion's receiving side: parsing and applying one packet against a full table of senders,
// and a sentence end to end from another process's LearningChannel to the broker's callback.
// `ctest -L bench -R broker_bench`, or `wine build/test/tests/bin/broker_bench.exe` under the run's display.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/broker.h"
#include "ime/learning_channel.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_pipe_server.h"

namespace {

using namespace wendrake::app;

// One stream for every measured packet; the fillers each get a different one.
constexpr char kStream[] = "00112233445566778899aabbccddeeff";

// Raw performance-counter ticks; Nanoseconds converts differences of them.
int64_t Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The counter frequency is read once, on the first call.
double Nanoseconds(int64_t ticks) {
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  return static_cast<double>(ticks) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// The value below which `share` of the samples lie (0.5: the median).
double Quantile(std::vector<double> values, double share) {
  // Takes the sample at index floor(share × (n - 1)), so 1000 samples at 0.99 give index 989.
  // Requires at least one sample.
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// Appends whole pieces only, never going past `bytes`. A 3-byte piece and 60 give 20 pieces; a
// 6-byte piece and 4092 give exactly 682 pieces.
std::string Repeat(std::string const& piece, size_t bytes) {
  std::string text;
  while (text.size() + piece.size() <= bytes) text += piece;
  return text;
}

void BenchParseAndApply() {
  std::string const hanzi = "\xE5\xAD\xA6";  // 学
  struct Case {
    char const* name;
    std::string text;
  } const cases[] = {
      {"20-character sentence", Repeat(hanzi, 60)},
      {"4096 bytes of text", Repeat("\xE4\xBD\xA0\xE5\xA5\xBD", 4092) + "abcd"},
      {"4096 escaped bytes", std::string(4096, '\x01')},
  };
  constexpr int kRuns = 2000;
  for (Case const& c : cases) {
    // A full table; the packets' own pair is the one searched for last.
    LearningState state;
    Source const sender{1234, 5678};
    // Fills all but one slot. Each filler has a distinct stream, built from 24 zeros and 8 hex
    // digits of i, and a distinct Source {i + 1, 1} that never equals the sender's {1234, 5678}.
    for (size_t i = 0; i < LearningState::kMaxSequences - 1; ++i) {
      InputMessage filler;
      filler.type = InputType::Sentence;
      filler.generation = 1;
      filler.stream = std::string(24, '0') + wendrake::common::lower_hex(&i, 4);
      filler.text = "a";
      state.Apply(filler, Source{static_cast<uint32_t>(i + 1), 1}, true);
    }
    std::vector<std::string> packets;
    // Packets are built before timing starts, with generations 1 to kRuns rising one per packet.
    for (int i = 0; i < kRuns; ++i) packets.push_back(wendrake::ime::Packet("sentence", kStream, i + 1, c.text, 1, 2));
    std::vector<double> samples;
    std::vector<double> applying;
    int refused = 0;
    for (std::string const& packet : packets) {
      InputMessage message;
      int64_t const start = Counter();
      // The total time covers parse and apply; `applying` keeps the Apply share alone.
      bool ok = ParseInputMessage(packet, message, nullptr);
      int64_t const parsed = Counter();
      ok = ok && state.Apply(message, sender, true);
      int64_t const applied = Counter();
      samples.push_back(Nanoseconds(applied - start));
      applying.push_back(Nanoseconds(applied - parsed));
      // A parse or apply failure is counted and flagged in the printed line.
      refused += ok ? 0 : 1;
    }
    double const median = Quantile(samples, 0.5);
    // The packet size divided by nanoseconds is bytes per nanosecond; times 1e3 gives MB/s. For
    // example, 5000 bytes in 2500 ns gives 2000 MB/s.
    std::printf("ParseInputMessage + Apply, %s (%zu-byte packet, %zu pairs known): median %.0f ns (Apply %.0f ns), "
                "%.0f MB/s%s\n",
                c.name, packets.front().size(), state.sequences.size(), median, Quantile(applying, 0.5),
                static_cast<double>(packets.front().size()) / median * 1e3, refused ? " (some refused!)" : "");
  }
}

// Returns early, printing why, if the sender cannot take the foreground, cannot read its counter,
// the broker fails to start or nothing arrives.
void BenchEndToEnd() {
  std::wstring const pipeName = wendrake::tests::UniquePipeName(L"bench");
  wendrake::tests::SenderProcess sender(pipeName);
  if (sender.command("foreground") != "foreground 1") {
    std::printf("the sender did not get the foreground\n");
    return;
  }

  // Both processes read one counter: the sender's reading must lie between two of ours.
  int64_t const before = Counter();
  std::string const clock = sender.command("clock");
  int64_t const after = Counter();
  if (clock.rfind("clock ", 0) != 0) {
    std::printf("the sender did not read its counter\n");
    return;
  }
  // Skips the "clock " prefix that the check above required.
  int64_t const theirs = std::stoll(clock.substr(6));
  // Latencies below subtract the sender's stamps from our counter, so they mean something only if
  // this check says yes.
  std::printf("counters agree: %s (%lld <= %lld <= %lld)\n", before <= theirs && theirs <= after ? "yes" : "NO",
              static_cast<long long>(before), static_cast<long long>(theirs), static_cast<long long>(after));

  constexpr size_t kCount = 1000;
  std::mutex mutex;
  std::condition_variable changed;
  // Slot 0 is unused; a zero in a slot means that generation has not arrived.
  std::vector<int64_t> arrived(kCount + 1, 0);  // by generation
  size_t received = 0;
  Broker broker;
  detail::BrokerSeams seams;
  seams.pipeName = pipeName;
  // The mutex name includes the process id, so concurrent runs do not share it.
  seams.mutexName = L"Global\\WendrakeBrokerBench-" + std::to_wstring(GetCurrentProcessId());
  std::wstring error;
  bool const started = broker.Start(
      [&](BrokerInput input) {
        int64_t const now = Counter();
        std::lock_guard lock(mutex);
        if (input.generation >= 1 && input.generation <= kCount) arrived[input.generation] = now;
        ++received;
        changed.notify_all();
      },
      error, std::move(seams));
  if (!started) {
    std::printf("the broker did not start\n");
    return;
  }

  std::string const sentence = Repeat("\xE5\xAD\xA6", 60);  // 20 characters
  std::string const answer =
      sender.command("sentences " + std::to_string(kCount) + " 1 " + wendrake::tests::Hex(sentence), 600000);
  // The first word of the answer is skipped; the rest are send stamps, one per sentence in order.
  std::istringstream stamps(answer.substr(answer.find(' ') + 1));
  std::vector<int64_t> sent;
  for (int64_t stamp; stamps >> stamp;) sent.push_back(stamp);
  {
    std::unique_lock lock(mutex);
    // If the 10 seconds run out, the missing generations simply stay zero and are left out of the
    // latencies.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return received >= sent.size(); });
  }
  // Stop runs before `arrived` is read below without the lock.
  broker.Stop();

  std::vector<double> latencies;
  for (size_t i = 0; i < sent.size(); ++i) {
    // sent[i] is paired with generation i + 1, matching the 1-based slots of `arrived`.
    if (arrived[i + 1] != 0) latencies.push_back(Nanoseconds(arrived[i + 1] - sent[i]) / 1e3);
  }
  if (latencies.empty() || sent.empty()) {
    std::printf("no sentence arrived\n");
    return;
  }
  // Throughput spans from the first send to the latest arrival; zero slots never win the max.
  double const seconds = Nanoseconds(*std::max_element(arrived.begin(), arrived.end()) - sent.front()) / 1e9;
  std::printf("send to callback, %zu sentences of 20 characters: %zu arrived, median %.0f us, p99 %.0f us, "
              "%.0f packets/s back to back\n",
              sent.size(), latencies.size(), Quantile(latencies, 0.5), Quantile(latencies, 0.99),
              static_cast<double>(latencies.size()) / seconds);
}

}  // namespace

int main() {
  BenchParseAndApply();
  BenchEndToEnd();
  return 0;
}
