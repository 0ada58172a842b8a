// A typing application for the system tests: the in-memory TSF host as a process of its own, with the text
// service created from a given WendrakeIme.dll through its class object, as TSF creates it. It types
// numbered sentences, one at a time while it holds the shared foreground token, and waits for each
// to appear on the companion's learning card before it clears its document and passes the token on.
//
//   typist.exe <WendrakeIme.dll> <typist digit 1-9> <sentences> <token mutex name> [translate every n]
//              [hold ms]
//
// Sentence k is "nihao", a space and the five digits <typer digit><k as four digits>: 你好 from Rime,
// then each digit committed by the service itself at the end of the tracked run, so the card shows
// "你好" followed by the digits. Every `translate every n`-th sentence keeps the foreground until the
// card shows a translation (the companion translates 900 ms after the last packet); `hold ms` keeps the
// foreground that long after each sentence, for a test that watches what the companion does next.
//
// Standard output, one line each: "ready"; "progress <sentences done>" every 200 sentences and after the last; a
// "lost <k> <what the card showed>" or "untranslated <k>" for each failure; at the end "result" with
// key=value pairs: keys, p50_us, p99_us, max_us (the key path: OnTestKeyDown to OnKeyDown's return),
// cpu_share (the typing thread's CPU time over the keys' wall time, from GetThreadTimes around each
// sentence's keys; the rest is time spent waiting for the Wine server and the X server), shown, lost,
// translated, untranslated, not_eaten, foreground_misses, card_p50_ms and card_p99_ms (from the last key
// to the card showing the sentence).
#include <windows.h>

#include <msctf.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "common/handles.h"
#include "ime/ids.h"
#include "tests/support/gui.h"
#include "tests/support/tsf_host.h"
#include "tests/system/typist_run.h"

namespace {

namespace gui = wendrake::testing;
using std::chrono::milliseconds;

constexpr wchar_t kCardClass[] = L"WendrakeLearningPanelV1";
constexpr int kSourceField = 207;
constexpr int kTranslationField = 208;

void Line(std::string const& text) {
  std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Narrow(std::wstring const& text) {
  int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

uint64_t ThreadCpu() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto const value = [](FILETIME t) { return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  return value(kernel) + value(user);  // 100 ns units
}

// The card's field of the running companion, found again whenever the companion's card is not there.
HWND CardField(int id) {
  HWND const card = FindWindowW(kCardClass, nullptr);
  return card ? GetDlgItem(card, id) : nullptr;
}

struct Typing {
  std::vector<double> keys;  // microseconds per key
  double wallUs = 0;         // the sentences' key phases
  double cpuUs = 0;
  size_t notEaten = 0;
};

// One key as TSF routes it to the service's key sink, timed from OnTestKeyDown to OnKeyDown's return.
void Key(wendrake::test::TsfHost& host, UINT vk, Typing& typing) {
  BYTE state[256] = {};
  GetKeyboardState(state);
  state[vk] |= 0x80;
  SetKeyboardState(state);
  LPARAM const lParam = static_cast<LPARAM>(1 | (MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) << 16));
  ITfKeyEventSink* sink = host.threadMgr()->keySink.get();
  wendrake::ime::ComPtr<ITfContext> context(host.context());
  BOOL eaten = FALSE;
  int64_t const start = wendrake::bench::Counter();
  if (SUCCEEDED(sink->OnTestKeyDown(context.get(), vk, lParam, &eaten)) && eaten) {
    eaten = FALSE;
    if (FAILED(sink->OnKeyDown(context.get(), vk, lParam, &eaten))) eaten = FALSE;
  }
  typing.keys.push_back(wendrake::bench::Microseconds(wendrake::bench::Counter() - start));
  if (!eaten) ++typing.notEaten;
  host.keyUp(vk);
}

int Run(std::wstring const& library, int digit, int sentences, std::wstring const& tokenName, int translateEvery,
        int holdMs) {
  wendrake::common::ModuleHandle const module(LoadLibraryW(library.c_str()));
  if (!module) {
    Line("error the library did not load");
    return 1;
  }
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  auto const classObject = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module.get(), "DllGetClassObject")));
  wendrake::common::MutexHandle const token(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, tokenName.c_str()));
  if (!classObject || !token) {
    Line("error no class object or no token");
    return 1;
  }
  Typing typing;
  std::vector<double> cardMs;  // from the last key to the card showing the sentence
  size_t shown = 0, lost = 0, translated = 0, untranslated = 0, foregroundMisses = 0;
  // The host's window takes the foreground when it is made: only while this typist holds the token.
  if (WaitForSingleObject(token.get(), 120000) != WAIT_OBJECT_0) {
    Line("error the foreground token did not come");
    return 1;
  }
  {
    wendrake::test::TsfHost host;
    wendrake::ime::ComPtr<IClassFactory> factory;
    HRESULT activated = classObject(wendrake::ime::kTextService, __uuidof(IClassFactory), factory.put_void());
    if (SUCCEEDED(activated)) activated = host.create(factory.get());
    if (SUCCEEDED(activated)) activated = host.activate();
    ReleaseMutex(token.get());
    if (FAILED(activated)) {
      Line("error the text service did not activate");
      return 1;
    }
    Line("ready");
    typing.keys.reserve(static_cast<size_t>(sentences) * 11);
    for (int k = 0; k < sentences; ++k) {
      if (WaitForSingleObject(token.get(), 120000) != WAIT_OBJECT_0) {
        Line("error the foreground token did not come");
        return 1;
      }
      // Asked again until it holds: under Wine a window that takes the foreground from another process
      // sometimes finds it given to the desktop at once.
      if (!gui::PumpUntil(
              [&] {
                if (GetForegroundWindow() == host.window()) return true;
                SetForegroundWindow(host.window());
                return false;
              },
              milliseconds(2000))) {
        ++foregroundMisses;
        wchar_t name[64]{};
        GetClassNameW(GetForegroundWindow(), name, 64);
        Line("foreground " + std::to_string(k) + " held by " + Narrow(name));
      }
      std::wstring const expected = wendrake::testing::TypistSentence(digit, k);
      std::wstring const digits = expected.substr(2);

      int64_t const start = wendrake::bench::Counter();
      uint64_t const cpuStart = ThreadCpu();
      for (UINT vk : {UINT{'N'}, UINT{'I'}, UINT{'H'}, UINT{'A'}, UINT{'O'}, UINT{VK_SPACE}}) Key(host, vk, typing);
      for (wchar_t d : digits) Key(host, static_cast<UINT>(d), typing);
      typing.cpuUs += static_cast<double>(ThreadCpu() - cpuStart) / 10.0;
      typing.wallUs += wendrake::bench::Microseconds(wendrake::bench::Counter() - start);

      int64_t const typed = wendrake::bench::Counter();
      std::wstring seen;
      if (gui::PumpUntil([&] { return (seen = gui::WindowText(CardField(kSourceField))) == expected; },
                         milliseconds(10000))) {
        ++shown;
        cardMs.push_back(wendrake::bench::Microseconds(wendrake::bench::Counter() - typed) / 1000);
      } else {
        ++lost;
        Line("lost " + std::to_string(k) + " " + Narrow(seen));
      }
      if (translateEvery > 0 && (k + 1) % translateEvery == 0) {
        if (gui::PumpUntil([&] { return !gui::WindowText(CardField(kTranslationField)).empty(); },
                           milliseconds(15000))) {
          ++translated;
        } else {
          ++untranslated;
          Line("untranslated " + std::to_string(k));
        }
      }
      if (holdMs > 0) gui::PumpFor(milliseconds(holdMs));
      // The application empties its document: the service drops the sentence and sends "reset".
      host.select(0, static_cast<LONG>(host.context()->document->text.size()));
      host.type(L"");
      host.pump();
      ReleaseMutex(token.get());
      if ((k + 1) % 200 == 0 || k + 1 == sentences) Line("progress " + std::to_string(k + 1));
    }
  }
  char result[512];
  std::snprintf(result, sizeof result,
                "result keys=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f cpu_share=%.3f shown=%zu lost=%zu translated=%zu "
                "untranslated=%zu not_eaten=%zu foreground_misses=%zu card_p50_ms=%.1f card_p99_ms=%.1f",
                typing.keys.size(), wendrake::bench::Percentile(typing.keys, 0.5),
                wendrake::bench::Percentile(typing.keys, 0.99), wendrake::bench::Percentile(typing.keys, 1.0),
                typing.wallUs > 0 ? typing.cpuUs / typing.wallUs : 0.0, shown, lost, translated, untranslated,
                typing.notEaten, foregroundMisses, wendrake::bench::Percentile(cardMs, 0.5),
                wendrake::bench::Percentile(cardMs, 0.99));
  Line(result);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    Line("error usage: typist <WendrakeIme.dll> <digit> <sentences> <token> [translate every n] [hold ms]");
    return 2;
  }
  int const translateEvery = argc > 5 ? _wtoi(argv[5]) : 0;
  int const holdMs = argc > 6 ? _wtoi(argv[6]) : 0;
  return Run(argv[1], _wtoi(argv[2]), _wtoi(argv[3]), argv[4], translateEvery, holdMs);
}
