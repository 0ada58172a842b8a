// Costs of the shared user dictionary that grow with it, with ENTRIES learnt entries already in the
// file (generated), each written TIMES times over (default 1) with rising ticks, as picks of the same
// words over a long time leave it: the activation (a new engine, which opens the dictionary) and its
// first key, how long after the activation and after how many keys a composition first offers a learnt
// entry, a second activation while the first engine lives and its first key, the commit key, the first
// key of a composition after another process (rime_typist.exe) committed, the close of the last engine
// (where an overgrown file is written anew) and the file's lines after it, and the private bytes and
// working set of the process once the learnt entries are in, and at their peak. Runs beside rime.dll,
// Resources\ and rime_typist.exe, in a user folder of its own: `bench/run-user-db-bench.sh BUILD_DIR
// OLD_RIME_DLL` runs it with both DLLs side by side.
//   user_db_bench.exe ENTRIES [TIMES]
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "ime/rime_runtime.h"
#include "tests/ime/rime_local_app_data.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_support.h"

namespace {

using wendrake::bench::Counter;
using wendrake::bench::Microseconds;
using wendrake::bench::Percentile;
using wendrake::ime::EngineView;
using wendrake::ime::RimeEngine;

constexpr int kRounds = 21;
char const* const kWords[] = {"ni", "hao", "shi", "jie", "zhong", "guo", "ren", "min", "xue", "xi", "gong",
                              "zuo", "peng", "you", "dian", "nao", "shou", "ji", "wen", "ti", "ming"};
char const* const kSyllables[] = {"a",   "ai",  "an",   "ba",  "bei", "bu",   "cai", "chang", "da",  "de",
                                  "fa",  "ge",  "guo",  "hao", "he",  "jia",  "jin", "kai",   "lai", "li",
                                  "ma",  "mei", "men",  "ni",  "ren", "shang", "shi", "ta",   "wo",  "xia",
                                  "xue", "yi",  "you",  "zai", "zhe", "zhong", "zi",  "zuo",  "qu",  "lu"};

// The word of generated entry `i`: two characters, a different pair for every entry.
std::string Word(int i) {
  std::string word;
  for (int character : {0x4E00 + i % 20000, 0x4E00 + (i / 20000 * 7 + i % 13) % 20000}) {
    word += static_cast<char>(0xE0 | (character >> 12));
    word += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    word += static_cast<char>(0x80 | (character & 0x3F));
  }
  return word;
}

// The one learnt entry that the benchmark looks for: "zhongguo", picked often.
char const kProbeLetters[] = "zhongguo";
std::string ProbeWord() { return Word(0); }

// A text db with `entries` learnt two-syllable entries of two characters each, as librime writes one,
// each written `times` times over with rising commits and ticks (the last the one that holds), and the
// probe entry.
void Generate(std::wstring const& file, int entries, int times) {
  std::string text = "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n#@/rime_version\t1.8.5\n";
  constexpr int kCount = sizeof kSyllables / sizeof kSyllables[0];
  int tick = 0;
  for (int time = 1; time <= times; ++time) {
    for (int i = 0; i < entries; ++i) {
      std::string const key = std::string(kSyllables[i % kCount]) + " " + kSyllables[(i / kCount) % kCount] + " ";
      text += key + "\t" + Word(i) + "\tc=" + std::to_string(time) + " d=" + std::to_string(time) +
              " t=" + std::to_string(++tick) + "\n";
    }
  }
  text += "zhong guo \t" + ProbeWord() + "\tc=50 d=50 t=" + std::to_string(++tick) + "\n#@/tick\t" +
          std::to_string(tick) + "\n";
  wendrake::testing::WriteBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
}

// The lines of a file.
size_t Lines(std::wstring const& file) {
  std::vector<uint8_t> const bytes = wendrake::testing::ReadBytes(file);
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

double Timed(RimeEngine& engine, int code) {
  EngineView view;
  int64_t const start = Counter();
  engine.process(code, view);
  return Microseconds(Counter() - start);
}

void Type(RimeEngine& engine, char const* letters) {
  EngineView view;
  for (char const* p = letters; *p; ++p) engine.process(static_cast<unsigned char>(*p), view);
}

// The process's commit charge (its private bytes) and working set, now and at their peak.
PROCESS_MEMORY_COUNTERS Memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters;
}

}  // namespace

int main(int argc, char** argv) {
  int const entries = argc > 1 ? std::atoi(argv[1]) : 0;
  int const times = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  wendrake::testing::ScratchFolder scratch(L"user-db-bench");
  wendrake::testing::LocalAppDataAt redirect(scratch.path());
  std::filesystem::create_directories(scratch / L"Wendrake\\Rime");
  std::wstring const textDb = scratch / L"Wendrake\\Rime\\luna_pinyin.userdb.txt";
  if (entries > 0) Generate(textDb, entries, times);

  int64_t start = Counter();
  auto engine = std::make_unique<RimeEngine>();
  int64_t const activated = Counter();
  double const activation = Microseconds(activated - start);
  if (!engine->session) {
    std::printf("failed no Rime session\n");
    return 1;
  }
  double const firstKey = Timed(*engine, 'n');
  engine->clear();

  // Compositions of the probe until one offers the learnt entry (at once when the file is read at the
  // activation), each key timed.
  double learntAfter = -1;
  int learntKeys = 0;
  double slowestWaitingKey = 0;
  if (entries > 0) {
    for (int round = 0; round < 2000 && learntAfter < 0; ++round) {
      EngineView view;
      for (char const* p = kProbeLetters; *p; ++p) {
        int64_t const key = Counter();
        engine->process(static_cast<unsigned char>(*p), view);
        slowestWaitingKey = std::max(slowestWaitingKey, Microseconds(Counter() - key));
        ++learntKeys;
      }
      if (std::find(view.candidates.begin(), view.candidates.end(), ProbeWord()) != view.candidates.end()) {
        learntAfter = Microseconds(Counter() - activated);
      }
      engine->clear();
    }
  }
  PROCESS_MEMORY_COUNTERS const memory = Memory();

  start = Counter();
  auto second = std::make_unique<RimeEngine>();
  double const secondActivation = Microseconds(Counter() - start);
  double const secondFirstKey = Timed(*second, 'n');
  second->clear();
  engine = std::move(second);

  std::vector<double> commits;
  for (int round = 0; round < kRounds; ++round) {
    Type(*engine, kWords[round % (sizeof kWords / sizeof kWords[0])]);
    commits.push_back(Timed(*engine, '2'));
  }

  std::vector<double> takeIns;
  {
    wendrake::tests::CommandProcess other(wendrake::testing::ProgramDirectory() + L"\\rime_typist.exe", L"");
    for (int round = 0; round < kRounds; ++round) {
      char const* word = kWords[(round * 5 + 3) % (sizeof kWords / sizeof kWords[0])];
      other.command(std::string("type ") + word);
      other.command("pick 3");
      takeIns.push_back(Timed(*engine, static_cast<unsigned char>(word[0])));
      engine->clear();
    }
    other.command("quit");
  }
  size_t const linesBefore = Lines(textDb);
  start = Counter();
  engine.reset();
  double const close = Microseconds(Counter() - start);
  PROCESS_MEMORY_COUNTERS const end = Memory();

  std::printf("entries %d\n", entries);
  std::printf("times %d\n", times);
  std::printf("activation_us %.0f\n", activation);
  std::printf("first_key_us %.0f\n", firstKey);
  std::printf("learnt_shown_after_us %.0f\n", learntAfter);
  std::printf("learnt_shown_at_key %d\n", learntKeys);
  std::printf("slowest_key_until_learnt_us %.0f\n", slowestWaitingKey);
  std::printf("second_activation_us %.0f\n", secondActivation);
  std::printf("second_first_key_us %.0f\n", secondFirstKey);
  std::printf("commit_key_median_us %.0f\n", Percentile(commits, 0.5));
  std::printf("commit_key_max_us %.0f\n", Percentile(commits, 1.0));
  std::printf("take_in_key_median_us %.0f\n", Percentile(takeIns, 0.5));
  std::printf("take_in_key_max_us %.0f\n", Percentile(takeIns, 1.0));
  std::printf("close_us %.0f\n", close);
  std::printf("lines_before_close %zu\n", linesBefore);
  std::printf("lines_after_close %zu\n", Lines(textDb));
  std::printf("private_kib %zu\n", memory.PagefileUsage / 1024);
  std::printf("working_set_kib %zu\n", memory.WorkingSetSize / 1024);
  std::printf("peak_private_kib %zu\n", end.PeakPagefileUsage / 1024);
  std::printf("peak_working_set_kib %zu\n", end.PeakWorkingSetSize / 1024);
  return 0;
}
