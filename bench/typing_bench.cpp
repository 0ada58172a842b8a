// End-to-end cost of one key in the text service: from OnTestKeyDown to OnKeyDown's return, through
// the in-memory TSF host, with the shipped rime.dll, the shipped schema and glossary, the
// candidate window and the learning channel. Runs beside rime.dll and Resources\.
//
// The share spent in Rime is measured by replaying the same Rime key codes into a second engine of
// its own: the sum of those calls over the sum of the whole keys. The first key of each composition
// (where the engine takes in what other applications learnt meanwhile) is also reported alone.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ime/key_routing.h"
#include "ime/rime_runtime.h"
#include "ime/text_service.h"
#include "tests/support/tsf_host.h"

#include "bench/pinyin_sentences.h"

namespace {

constexpr int kPasses = 6;

// Each sentence: its letters, a space for the first candidate and a comma that joins the run.
std::vector<UINT> Script() {
  std::vector<UINT> keys;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (char const* sentence : wendrake::bench::kPinyinSentences) {
      for (char const* p = sentence; *p; ++p) keys.push_back(static_cast<UINT>(*p - 'a' + 'A'));
      keys.push_back(VK_SPACE);
      keys.push_back(VK_OEM_COMMA);
    }
  }
  return keys;
}

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> const& sorted, double p) {
  size_t const index =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return sorted[index];
}

struct Run {
  std::vector<double> keys;  // microseconds per key
  std::vector<int> codes;    // what each key sent to Rime, 0 for none
  std::vector<bool> starts;  // the key began a composition
  size_t notEaten = 0;
  size_t documentUnits = 0;
  bool ok = false;
};

// The script through a fresh application and service. Without a window the service has no owner for
// its candidate window, which then never shows: what is left is the service's own cost.
Run Type(std::vector<UINT> const& script, bool window) {
  Run run;
  wendrake::test::TsfHost host;
  if (FAILED(host.activate()) || !host.service()->EngineUsable()) return run;
  if (!window) {
    host.context()->setup->viewWindow = nullptr;
    SetFocus(nullptr);
  }
  ITfKeyEventSink* sink = host.threadMgr()->keySink.get();
  run.keys.reserve(script.size());
  for (UINT vk : script) {
    BYTE state[256] = {};
    GetKeyboardState(state);
    state[vk] |= 0x80;
    SetKeyboardState(state);
    LPARAM const lParam = static_cast<LPARAM>(1 | (MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) << 16));
    wendrake::ime::TextService& service = *host.service();
    wendrake::ime::KeyInput key;
    key.vk = vk;
    auto const route =
        wendrake::ime::RouteKey(key, static_cast<bool>(service.composition), !service.sentence.text.empty());
    run.codes.push_back(route.routed ? route.code : 0);
    run.starts.push_back(route.routed && !service.composition);

    BOOL eaten = FALSE;
    wendrake::ime::ComPtr<ITfContext> context(host.context());
    Clock::time_point const start = Clock::now();
    if (SUCCEEDED(sink->OnTestKeyDown(context.get(), vk, lParam, &eaten)) && eaten) {
      eaten = FALSE;
      sink->OnKeyDown(context.get(), vk, lParam, &eaten);
    }
    run.keys.push_back(Micros(Clock::now() - start));
    if (!eaten) ++run.notEaten;
    host.keyUp(vk);
  }
  run.documentUnits = host.context()->document->text.size();
  run.ok = true;
  return run;
}

// The median of the keys that `starts` marks.
double StartMedian(std::vector<double> const& keys, std::vector<bool> const& starts) {
  std::vector<double> firsts;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (starts[i]) firsts.push_back(keys[i]);
  }
  if (firsts.empty()) return 0;
  std::sort(firsts.begin(), firsts.end());
  return Percentile(firsts, 0.5);
}

void Report(char const* label, Run const& run, double rimeTotal) {
  double total = 0;
  for (double k : run.keys) total += k;
  std::vector<double> sorted = run.keys;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%s keys %zu\n", label, run.keys.size());
  std::printf("%s not_eaten %zu\n", label, run.notEaten);
  std::printf("%s document_units %zu\n", label, run.documentUnits);
  std::printf("%s median_us %.1f\n", label, Percentile(sorted, 0.5));
  std::printf("%s p99_us %.1f\n", label, Percentile(sorted, 0.99));
  std::printf("%s max_us %.1f\n", label, sorted.back());
  std::printf("%s mean_us %.1f\n", label, total / static_cast<double>(run.keys.size()));
  std::printf("%s rime_share %.2f\n", label, total > 0 ? rimeTotal / total : 0.0);
  std::printf("%s first_key_median_us %.1f\n", label, StartMedian(run.keys, run.starts));
}

}  // namespace

int main() {
  std::vector<UINT> const script = Script();
  Run const shown = Type(script, true);
  Run const hidden = Type(script, false);
  if (!shown.ok || !hidden.ok) {
    std::fprintf(stderr, "no Rime session: rime.dll and Resources\\rime belong beside the program\n");
    return 1;
  }

  // The same Rime keys alone.
  double rimeTotal = 0;
  std::vector<double> rimeKeys;
  std::vector<bool> rimeStarts;
  {
    wendrake::ime::RimeEngine engine;
    for (size_t i = 0; i < shown.codes.size(); ++i) {
      if (shown.codes[i] == 0) continue;
      wendrake::ime::EngineView view;
      Clock::time_point const start = Clock::now();
      engine.process(shown.codes[i], view);
      rimeKeys.push_back(Micros(Clock::now() - start));
      rimeStarts.push_back(shown.starts[i]);
      rimeTotal += rimeKeys.back();
    }
  }
  Report("window", shown, rimeTotal);
  Report("no_window", hidden, rimeTotal);
  if (!rimeKeys.empty()) std::printf("rime first_key_median_us %.1f\n", StartMedian(rimeKeys, rimeStarts));
  std::sort(rimeKeys.begin(), rimeKeys.end());
  if (!rimeKeys.empty()) std::printf("rime median_us %.1f\n", Percentile(rimeKeys, 0.5));
  return 0;
}
