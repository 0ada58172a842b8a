// Per-key latency of the Rime engine over a typing script of pinyin sentences.
//
// Windows build: drives wendrake::ime::RimeEngine with rime.dll and
// Resources\rime beside the program. Native build (Linux, against librime):
// makes the same librime calls per key directly, as the reference the engine
// is measured against. Usage of the native build: rime_bench SHARED_DATA_DIR.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <rime_api.h>

#ifdef _WIN32
#include "ime/rime_runtime.h"
#else
#include <cstdlib>
#include <cstring>
#include <filesystem>
#endif

#include "bench/pinyin_sentences.h"

namespace {

constexpr int kEscape = 0xFF1B;
constexpr int kPasses = 5;

// Each sentence: its letters, a space for the first candidate, Escape for any
// rest, and a comma.
std::vector<int> Script()
{
  std::vector<int> keys;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const char* sentence : wendrake::bench::kPinyinSentences) {
      for (const char* p = sentence; *p; ++p) keys.push_back(*p);
      keys.push_back(' ');
      keys.push_back(kEscape);
      keys.push_back(',');
    }
  }
  return keys;
}

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

#ifdef _WIN32

struct Driver {
  wendrake::ime::RimeEngine engine;
  bool ready() const { return engine.session != 0; }
  size_t key(int code)
  {
    wendrake::ime::EngineView view;
    engine.process(code, view);
    return view.commit.size();
  }
};

#else

std::string Copy(const char* text) { return text ? std::string(text, strnlen(text, 65536)) : std::string(); }

// The librime calls RimeEngine makes for one key, with the same copies.
struct Driver {
  RimeApi* api = rime_get_api();
  RimeSessionId session = 0;
  std::string shared, user, prebuilt;

  explicit Driver(const char* sharedDir) : shared(sharedDir)
  {
    char pattern[] = "/tmp/rime_bench_XXXXXX";
    user = mkdtemp(pattern) ? pattern : "/tmp";
    prebuilt = shared + "/build";
    RIME_STRUCT(RimeTraits, traits);
    traits.shared_data_dir = shared.c_str();
    traits.user_data_dir = user.c_str();
    traits.distribution_name = "Wendrake";
    traits.distribution_code_name = "wendrake";
    traits.distribution_version = "0.1.3";
    traits.app_name = "rime.wendrake";
    traits.min_log_level = 3;
    traits.log_dir = "";
    traits.prebuilt_data_dir = prebuilt.c_str();
    api->setup(&traits);
    api->initialize(&traits);
    session = api->create_session();
    if (session && api->select_schema(session, "quivelin_pinyin")) {
      api->set_option(session, "ascii_mode", False);
      api->set_option(session, "simplification", True);
    }
  }
  ~Driver()
  {
    if (session) api->destroy_session(session);
    api->finalize();
    std::error_code error;
    std::filesystem::remove_all(user, error);
  }
  bool ready() const { return session != 0; }
  size_t key(int code)
  {
    api->process_key(session, code, 0);
    std::string commit, preedit;
    std::vector<std::string> candidates;
    RIME_STRUCT(RimeCommit, c);
    if (api->get_commit(session, &c)) {
      commit = Copy(c.text);
      api->free_commit(&c);
    }
    RIME_STRUCT(RimeContext, x);
    if (api->get_context(session, &x)) {
      preedit = Copy(x.composition.preedit);
      if (x.menu.num_candidates >= 1 && x.menu.num_candidates <= 100 && x.menu.candidates) {
        for (int i = 0; i < std::min(x.menu.num_candidates, 5); ++i) candidates.push_back(Copy(x.menu.candidates[i].text));
      }
      api->free_context(&x);
    }
    return commit.size();
  }
};

#endif

double Percentile(const std::vector<double>& sorted, double p)
{
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv)
{
  const auto startBegin = Clock::now();
#ifdef _WIN32
  (void)argc;
  (void)argv;
  Driver driver;
#else
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SHARED_DATA_DIR\n", argv[0]);
    return 2;
  }
  Driver driver(argv[1]);
#endif
  const double startMicros = Micros(Clock::now() - startBegin);
  if (!driver.ready()) {
    std::fprintf(stderr, "no Rime session\n");
    return 1;
  }

  const std::vector<int> keys = Script();
  std::vector<double> times;
  times.reserve(keys.size());
  size_t committed = 0;
  for (int code : keys) {
    const auto begin = Clock::now();
    committed += driver.key(code);
    times.push_back(Micros(Clock::now() - begin));
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double t : times) total += t;
  std::printf("start_us %.0f\nkeys %zu\ncommitted_bytes %zu\nmedian_us %.1f\np99_us %.1f\nmean_us %.1f\nmax_us %.1f\n",
              startMicros, keys.size(), committed, Percentile(sorted, 0.5), Percentile(sorted, 0.99),
              total / static_cast<double>(times.size()), sorted.back());
  return 0;
}
