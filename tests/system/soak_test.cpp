// The installed system under load for a while: four typing processes (typing_app.exe as typists, each
// the TSF host with the text service from the installed WendrakeIme.dll) type 2,000 numbered sentences each, taking
// turns at the foreground, while the installed companion, started as a logon starts it, runs with cloud
// learning and automatic translation against the loopback service. Run by hand, about ten minutes: `ctest -L soak` (README). WENDRAKE_SOAK_SENTENCES
// sets another number of sentences per typist.
//
// Checked at the end: every sentence reached the card (each typist waits for its own on the card) and
// the card never showed a typist's sentence again after a later one of the same typist; the
// companion's private bytes and handle count within 10% of those after the first 200 sentences of
// every typist; no process, thread or handle of a typist left once it ended; each typist's key path p99
// under 5 ms of its own cost (less the share spent waiting for the Wine and X servers, printed beside
// it). The figures are printed for the report.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/companion_run.h"
#include "tests/support/gui.h"
#include "tests/support/system/installed_system.h"
#include "tests/support/test_support.h"
#include "tests/support/system/typist_run.h"

namespace wendrake::testing {
namespace {

using std::chrono::milliseconds;

constexpr int kTypists = 4;
constexpr int kTranslateEvery = 100;

int SentencesPerTypist() {
  wchar_t value[16]{};
  DWORD const length = GetEnvironmentVariableW(L"WENDRAKE_SOAK_SENTENCES", value, 16);
  int const sentences = length > 0 && length < 16 ? _wtoi(value) : 0;
  return sentences > 0 ? sentences : 2000;
}

struct Figures {
  SIZE_T privateBytes = 0;
  DWORD handles = 0;
  size_t threads = 0;
};

// Thread ids of a process in the system's snapshot.
std::vector<DWORD> ThreadsOf(DWORD processId) {
  std::vector<DWORD> threads;
  common::KernelHandle const snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == processId) threads.push_back(entry.th32ThreadID);
  }
  return threads;
}

// Handles that a process owns, from the system's handle table (SystemHandleInformation); -1 when the
// table cannot be read.
long HandlesOwnedBy(DWORD processId) {
  struct Entry {
    ULONG processId;
    UCHAR objectType;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto const query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    LONG const status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      auto const* table = reinterpret_cast<Table const*>(buffer.data());
      long owned = 0;
      for (ULONG i = 0; i < table->count; ++i) owned += table->entries[i].processId == processId ? 1 : 0;
      return owned;
    }
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
  }
  return -1;
}

bool ProcessListed(DWORD processId) {
  common::KernelHandle const snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == processId) return true;
  }
  return false;
}

Figures Measure(HANDLE process) {
  Figures figures;
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    figures.privateBytes = memory.PrivateUsage;
  }
  // Windows' private bytes are its commit charge, PrivateUsage and PagefileUsage alike; Wine leaves
  // PrivateUsage 0 and gives the process's resident anonymous memory as PagefileUsage.
  figures.privateBytes = std::max(figures.privateBytes, memory.PagefileUsage);
  // Wine answers GetProcessHandleCount with 0 for every process; the system's handle table counts them.
  if (!GetProcessHandleCount(process, &figures.handles) || figures.handles == 0) {
    long const owned = HandlesOwnedBy(GetProcessId(process));
    figures.handles = owned > 0 ? static_cast<DWORD>(owned) : 0;
  }
  figures.threads = ThreadsOf(GetProcessId(process)).size();
  return figures;
}

// Every change of the card's sentence, as often as the card answers.
class CardWatch {
 public:
  explicit CardWatch(HWND field) : field_(field), thread_([this] { run(); }) {}
  ~CardWatch() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::wstring> const& changes() const { return changes_; }
  size_t polls() const { return polls_; }

 private:
  void run() {
    std::wstring last;
    while (!stopping_) {
      std::wstring text = WindowText(field_, 2000);
      ++polls_;
      if (text != last) {
        changes_.push_back(text);
        last = std::move(text);
      }
      Sleep(1);
    }
  }

  HWND field_;
  std::atomic<bool> stopping_{false};
  std::vector<std::wstring> changes_;
  size_t polls_ = 0;
  std::thread thread_;
};

TEST(SoakTest, FourTypistsTakingTurnsForAWhile) {
  int const sentences = SentencesPerTypist();
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  system::ResetMachine();
  cloud::InstallFixtureIdentity();
  cloud::SetMode("normal");
  size_t const cloudMark = cloud::EventMark();
  ASSERT_EQ(system::RunPackageSetup(L"--quiet").exit_code, 0u) << "the installation";

  auto const started = system::StartCompanionAsLogon();
  CompanionRun& companion = *started;
  ASSERT_NE(companion.window(), nullptr) << "the companion did not start";
  ASSERT_EQ(system::SwitchOnLearning(companion), "");

  DWORD companionId = 0;
  GetWindowThreadProcessId(companion.window(), &companionId);
  common::KernelHandle const companionProcess(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, companionId));
  ASSERT_TRUE(companionProcess);
  HWND const card = FindWindowW(L"WendrakeLearningPanelV1", nullptr);
  ASSERT_NE(card, nullptr);
  Figures const start = Measure(companionProcess.get());

  std::wstring const token = L"Local\\WendrakeSoakForeground-" + std::to_wstring(GetCurrentProcessId());
  common::MutexHandle const tokenMutex(CreateMutexW(nullptr, FALSE, token.c_str()));
  ASSERT_TRUE(tokenMutex);
  ScratchFolder outputs(L"soak");
  CardWatch watch(GetDlgItem(card, 207));
  auto const began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<system::TypistRun>> typists;
  for (int digit = 1; digit <= kTypists; ++digit) {
    system::TypistOptions options;
    options.digit = digit;
    options.sentences = sentences;
    options.token = token;
    options.translateEvery = kTranslateEvery;
    typists.push_back(std::make_unique<system::TypistRun>(options, outputs / (L"typist" + std::to_wstring(digit) + L".txt")));
  }

  // After the first 200 sentences of every typist (all of them, when there are fewer).
  int const early = std::min(200, sentences);
  auto const allSaid = [&](std::string const& line) {
    for (auto const& typist : typists) {
      if (!typist->said(line) && !typist->ended()) return false;
    }
    return true;
  };
  auto const patience = milliseconds(static_cast<int64_t>(sentences) * kTypists * 400 + 120000);
  auto const typed = [&] {
    std::string all;
    for (auto const& typist : typists) all += typist->lines() + "--\n";
    return all;
  };
  ASSERT_TRUE(PumpUntil([&] { return allSaid("progress " + std::to_string(early)); }, patience)) << typed();
  Figures const after200 = Measure(companionProcess.get());

  std::vector<HANDLE> handles;
  for (auto const& typist : typists) handles.push_back(typist->process());
  ASSERT_TRUE(PumpUntil(
      [&] { return WaitForMultipleObjects(kTypists, handles.data(), TRUE, 0) == WAIT_OBJECT_0; }, patience))
      << "the typists did not end:\n" << typed();
  double const minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  watch.stop();
  // The card's last round is the last typist's; nothing of a typist may change the companion any more.
  PumpFor(milliseconds(1500));
  Figures const end = Measure(companionProcess.get());

  std::printf("soak: %d typists x %d sentences in %.1f min\n", kTypists, sentences, minutes);
  for (size_t i = 0; i < typists.size(); ++i) {
    system::TypistRun const& typist = *typists[i];
    int const digit = static_cast<int>(i) + 1;
    EXPECT_EQ(typist.exitCode(), 0u) << "typist " << digit << ":\n" << typist.lines();
    auto result = typist.result();
    std::printf("typist %d: keys %.0f, key path p50 %.0f us, p99 %.0f us (own cost %.0f us), max %.0f us, CPU share "
                "of the key path %.2f (the rest waits for the Wine and X servers), shown %.0f, lost %.0f, translated %.0f, "
                "untranslated %.0f, foreground misses %.0f, last key to the card p50 %.1f ms, p99 %.1f ms, sent again %.0f\n",
                digit, result["keys"], result["p50_us"], result["p99_us"], result["p99_us"] * result["cpu_share"],
                result["max_us"], result["cpu_share"],
                result["shown"], result["lost"], result["translated"], result["untranslated"],
                result["foreground_misses"], result["card_p50_ms"], result["card_p99_ms"], result["sent_again"]);
    EXPECT_EQ(result["shown"], sentences) << "typist " << digit << ":\n" << typist.lines();
    EXPECT_EQ(result["lost"], 0) << typist.lines();
    EXPECT_EQ(result["untranslated"], 0) << typist.lines();
    EXPECT_EQ(result["not_eaten"], 0) << typist.lines();
    // The key path's own cost: its p99 less the share that the typing thread spends waiting for the
    // Wine and X servers (from its CPU time over all keys; GetThreadTimes counts in 10 ms ticks).
    EXPECT_LT(result["p99_us"] * result["cpu_share"], 5000) << "typist " << digit;
    // An ended process leaves no thread and no process entry behind.
    EXPECT_TRUE(ThreadsOf(typist.processId()).empty()) << "typist " << digit;
    EXPECT_FALSE(ProcessListed(typist.processId())) << "typist " << digit;
    EXPECT_EQ(HandlesOwnedBy(typist.processId()), 0) << "typist " << digit;
  }

  // Per typist, the sentences the card showed, in the order it showed them: each one newer than the last.
  std::map<wchar_t, int> last;
  size_t complete = 0;
  for (std::wstring const& text : watch.changes()) {
    if (text.size() != 7 || text.compare(0, 2, L"你好") != 0) continue;  // partial, empty or none
    ++complete;
    int const k = _wtoi(text.c_str() + 3);
    auto const [seen, first] = last.try_emplace(text[2], k);
    if (!first) {
      EXPECT_GT(k, seen->second) << "typist " << static_cast<char>(text[2]) << ": sentence " << k
                                 << " appeared on the card after sentence " << seen->second;
      seen->second = k;
    }
  }
  std::printf("card: %zu changes seen in %zu reads, %zu of them a whole sentence\n", watch.changes().size(),
              watch.polls(), complete);
  size_t translations = 0;
  for (auto const& event : cloud::EventsSince(cloudMark)) translations += event.value("event", "") == "request";
  std::printf("cloud service: %zu translation requests\n", translations);

  std::printf("companion: private bytes %zu / %zu / %zu, handles %lu / %lu / %lu, threads %zu / %zu / %zu "
              "(start / after %d sentences each / end)\n",
              start.privateBytes, after200.privateBytes, end.privateBytes, start.handles, after200.handles,
              end.handles, start.threads, after200.threads, end.threads, early);
  EXPECT_LE(static_cast<double>(end.privateBytes), 1.1 * static_cast<double>(after200.privateBytes));
  EXPECT_GE(static_cast<double>(end.privateBytes), 0.9 * static_cast<double>(after200.privateBytes));
  EXPECT_LE(end.handles, after200.handles * 1.1);
  EXPECT_GE(end.handles, after200.handles * 0.9);

  EXPECT_EQ(companion.quit(), 0u);
  EXPECT_TRUE(companion.ended(20000));
  system::ResetMachine();
  CoUninitialize();
}

}  // namespace
}  // namespace wendrake::testing
