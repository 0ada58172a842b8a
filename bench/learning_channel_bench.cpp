// Costs on the text service's thread: building one packet of the largest sentence, and
// `send` while the channel's worker is held in a write that the companion never reads.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ime/learning_channel.h"
#include "tests/support/test_pipe_server.h"

namespace {

using wendrake::ime::LearningChannel;
using wendrake::ime::Packet;

constexpr char kStream[] = "00112233445566778899aabbccddeeff";

double Ticks() {
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// The value below which `share` of the samples lie (0.5: the median).
double Quantile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// 4096 bytes: Chinese with a few characters that need escaping.
std::string LargestSentence() {
  std::string const piece = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\"quoted\"\t";  // 你好， "quoted" TAB
  std::string text;
  while (text.size() + piece.size() <= 4096) text += piece;
  text.append(4096 - text.size(), 'a');
  return text;
}

void BenchPacket() {
  std::string const text = LargestSentence();
  std::vector<double> samples;
  size_t bytes = 0;
  for (int i = 0; i < 5000; ++i) {
    double const start = Ticks();
    std::string const packet = Packet("sentence", kStream, i + 1, text, 100, 200);
    samples.push_back(Ticks() - start);
    bytes = packet.size();
  }
  std::printf("Packet, %zu-byte sentence (%zu-byte packet): median %.0f ns over %zu runs\n", text.size(), bytes,
              Quantile(samples, 0.5), samples.size());
}

void BenchSendWhileStuck() {
  std::vector<double> samples;
  double slowest = 0;
  for (int round = 0; round < 5; ++round) {
    auto const name = wendrake::tests::UniquePipeName(L"bench");
    wendrake::tests::TestPipeServer server(name, {0, false});
    wendrake::ime::detail::ChannelSeams seams;
    seams.pipeName = name;
    LearningChannel channel(std::move(seams));
    std::string const first = Packet("sentence", kStream, 1, std::string(4096, 'a'), 0, 0);
    channel.send(first);
    if (!server.waitConnected(1, 5000)) {
      std::printf("the worker never connected\n");
      return;
    }
    // Inside the worker's 120 ms write limit.
    double const until = Ticks() + 80e6;
    std::string const packet = Packet("preedit", kStream, 2, LargestSentence(), 0, 0);
    while (Ticks() < until) {
      std::string copy = packet;  // the caller hands over its own string
      double const start = Ticks();
      channel.send(std::move(copy));
      double const took = Ticks() - start;
      samples.push_back(took);
      slowest = std::max(slowest, took);
    }
  }
  std::printf("send while the worker is stuck in a write: median %.2f us, 99.9%% %.1f us, max %.1f us over %zu sends\n",
              Quantile(samples, 0.5) / 1000.0, Quantile(samples, 0.999) / 1000.0, slowest / 1000.0, samples.size());
}

}  // namespace

int main() {
  BenchPacket();
  BenchSendWhileStuck();
  return 0;
}
