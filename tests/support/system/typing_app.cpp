// A typing application for the installed system's tests: the in-memory TSF host's window and Edit
// control in a process of its own, with the text service created through the class factory of the
// WendrakeIme.dll that the machine registry names (COM's in-process server lookup, as TSF does it).
// What the host's document holds is shown in the Edit control after every key. It runs in one of two
// ways, both typing through the same keys and timings below.
//
//   typing_app.exe
//
// Driven by the test: it answers "ready <hex of the loaded WendrakeIme.dll's path, UTF-8>" once the
// service is active, or "failed <what> <hresult>" and ends. Commands, one per line on stdin, each
// answered with one line:
//   keys <text>       types letters, digits, spaces and BackSpace (\b) as key presses, one after another
//                     -> "typed <eaten keys> <microseconds of each key down, comma separated>"
//   text              -> "text <hex of the document's text, UTF-8>"
//   windows           -> "windows <application window> <edit control>" (hexadecimal handles)
//   foreground        take the foreground -> "foreground 1" (0: did not get it)
//   place <left> <top> <width> <height>
//                     moves and sizes the window there, without activating it; from then on the text
//                     is laid out in the Edit control where it shows, 10 pixels a character -> "placed"
//   quit              deactivate the service and end
//
//   typing_app.exe --typist <digit 1-9> <sentences> <token mutex name> [translate every n] [hold ms]
//
// A typist of the soak test, on its own: it types numbered sentences, one at a time while it holds the
// shared foreground token, and waits for each to appear on the companion's learning card before it
// empties its document and passes the token on. Sentence k is "nihao", a space and the five digits
// <digit><k as four digits> (TypistSentence): 你好 from Rime, then each digit committed by the service
// itself at the end of the tracked run. Every `translate every n`-th sentence keeps the foreground until
// the card shows a translation (the companion translates 900 ms after the last packet); `hold ms` keeps
// the foreground that long after each sentence, for a test that watches what the companion does next.
// Standard output, one line each: "ready <path hex>" (or "failed ..."); "progress <sentences done>"
// every 200 sentences and after the last; "lost <k> <what the card showed>" or "untranslated <k>" for
// each failure; "foreground <k> held by <class>" when it could not take the foreground; at the end
// "result" with key=value pairs: keys, p50_us, p99_us, max_us (each key down as in "typed"), cpu_share
// (the typing thread's CPU time over the keys' wall time, from GetThreadTimes around each sentence's
// keys; the rest is time spent waiting for the Wine server and the X server), shown, lost, translated,
// untranslated, not_eaten, foreground_misses, card_p50_ms and card_p99_ms (from the last key to the card
// showing the sentence), sent_again (the sentences sent again while the card kept an earlier packet,
// WaitForCard).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "common/handles.h"
#include "common/hex.h"
#include "common/text.h"
#include "ime/ids.h"
#include "tests/support/gui.h"
#include "tests/support/line_protocol.h"
#include "tests/support/system/typing_app.h"
#include "tests/support/tsf_host.h"

namespace {

namespace gui = wendrake::testing;
using gui::Reply;
using std::chrono::milliseconds;
using wendrake::test::TsfHost;

constexpr wchar_t kCardClass[] = L"WendrakeLearningPanelV1";
constexpr int kSourceField = 207;
constexpr int kTranslationField = 208;

std::string Utf8(std::wstring const& text) { return wendrake::common::wide_to_utf8(text).value_or("?"); }

std::string HexOf(std::wstring const& text) {
  std::string const bytes = Utf8(text);
  return wendrake::common::lower_hex(bytes.data(), bytes.size());
}

std::string Hexadecimal(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The application: the host with the installed service active, typing key by key.
class Application {
 public:
  // Creates and activates the service; the reason ("class 80040154", say) when it did not.
  std::optional<std::string> open() {
    wendrake::ime::ComPtr<IClassFactory> factory;
    HRESULT result = CoGetClassObject(wendrake::ime::kTextService, CLSCTX_INPROC_SERVER, nullptr,
                                      __uuidof(IClassFactory), factory.put_void());
    if (FAILED(result)) return "class " + Hexadecimal(static_cast<uint32_t>(result));
    if (result = host_.create(factory.get()); FAILED(result)) return "create " + Hexadecimal(static_cast<uint32_t>(result));
    if (result = host_.activate(); FAILED(result)) return "activate " + Hexadecimal(static_cast<uint32_t>(result));
    return std::nullopt;
  }

  // The loaded WendrakeIme.dll's path.
  static std::wstring library() {
    wchar_t path[MAX_PATH]{};
    GetModuleFileNameW(GetModuleHandleW(L"WendrakeIme.dll"), path, MAX_PATH);
    return path;
  }

  struct Key {
    bool eaten = false;
    double microseconds = 0;  // the key down: OnTestKeyDown, OnKeyDown and the host's session pump
  };
  // One key press as TSF routes it, then its release; the Edit control shows the document after it.
  Key press(UINT vk) {
    int64_t const start = wendrake::bench::Counter();
    bool const eaten = host_.keyDown(vk);
    double const microseconds = wendrake::bench::Microseconds(wendrake::bench::Counter() - start);
    host_.keyUp(vk);
    SetWindowTextW(host_.edit(), document().c_str());
    return {eaten, microseconds};
  }
  // A letter, digit, space or BackSpace of `text` as its key.
  static UINT KeyOf(char c) {
    if (c == ' ') return VK_SPACE;
    if (c == '\b') return VK_BACK;
    return static_cast<UINT>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }

  std::wstring document() const {
    auto* context = host_.context();
    return context ? context->document->text : std::wstring();
  }
  // The application empties its document: the service drops the sentence and sends "reset".
  void empty() {
    host_.select(0, static_cast<LONG>(document().size()));
    host_.type(L"");
    host_.pump();
    SetWindowTextW(host_.edit(), L"");
  }

  // The window where an application puts it (a chat window's input box at the bottom of the screen,
  // say), and the text laid out in its Edit control: the caret the service asks for moves with it.
  void place(RECT const& rect) {
    SetWindowPos(host_.window(), nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    HWND const edit = host_.edit();
    if (auto* context = host_.context()) {
      context->setup->textExt = [edit](LONG start, LONG end) {
        RECT const field = gui::RectIn(edit);
        return RECT{field.left + 4 + 10 * start, field.top + 4, field.left + 5 + 10 * end, field.bottom - 4};
      };
    }
  }

  bool toFront(milliseconds patience) {
    bool const held = gui::BringToFront(host_.window(), patience);
    SetFocus(host_.edit());
    return held;
  }

  HWND window() const { return host_.window(); }
  HWND edit() const { return host_.edit(); }

 private:
  TsfHost host_;
};

int Commands() {
  Application application;
  if (auto const failed = application.open()) {
    Reply("failed " + *failed);
    return 1;
  }
  auto const run = [&](std::string const& line) {
    size_t const space = line.find(' ');
    std::string const name = line.substr(0, space);
    std::string const argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "keys") {
      int eaten = 0;
      std::string times;
      for (char c : argument) {
        Application::Key const key = application.press(Application::KeyOf(c));
        eaten += key.eaten ? 1 : 0;
        if (!times.empty()) times += ',';
        times += std::to_string(static_cast<long long>(key.microseconds));
      }
      Reply("typed " + std::to_string(eaten) + " " + (times.empty() ? "-" : times));
    } else if (name == "text") {
      Reply("text " + HexOf(application.document()));
    } else if (name == "windows") {
      Reply("windows " + Hexadecimal(reinterpret_cast<uintptr_t>(application.window())) + " " +
            Hexadecimal(reinterpret_cast<uintptr_t>(application.edit())));
    } else if (name == "foreground") {
      Reply(std::string("foreground ") + (application.toFront(milliseconds(2000)) ? "1" : "0"));
    } else if (name == "place") {
      RECT rect{};
      LONG width = 0, height = 0;
      if (std::sscanf(argument.c_str(), "%ld %ld %ld %ld", &rect.left, &rect.top, &width, &height) != 4) {
        Reply("unknown place " + argument);
        return;
      }
      application.place({rect.left, rect.top, rect.left + width, rect.top + height});
      Reply("placed");
    } else if (name == "quit") {
      PostQuitMessage(0);
    } else {
      Reply("unknown " + name);
    }
  };
  return gui::ServeCommands(application.window(), "ready " + HexOf(Application::library()), run);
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

int Typist(int digit, int sentences, std::wstring const& tokenName, int translateEvery, int holdMs) {
  wendrake::common::MutexHandle const token(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, tokenName.c_str()));
  if (!token) {
    Reply("failed no token");
    return 1;
  }
  auto const takeToken = [&] {
    if (WaitForSingleObject(token.get(), 120000) == WAIT_OBJECT_0) return true;
    Reply("failed the foreground token did not come");
    return false;
  };
  std::vector<double> keys;   // microseconds per key
  std::vector<double> cardMs;  // from the last key to the card showing the sentence
  double wallUs = 0, cpuUs = 0;  // of the sentences' keys
  size_t notEaten = 0, shown = 0, lost = 0, translated = 0, untranslated = 0, foregroundMisses = 0, sentAgain = 0;
  // The host's window takes the foreground when it is made: only while this typist holds the token.
  if (!takeToken()) return 1;
  {
    Application application;
    std::optional<std::string> const failed = application.open();
    ReleaseMutex(token.get());
    if (failed) {
      Reply("failed " + *failed);
      return 1;
    }
    Reply("ready " + HexOf(Application::library()));
    keys.reserve(static_cast<size_t>(sentences) * 11);
    for (int k = 0; k < sentences; ++k) {
      if (!takeToken()) return 1;
      if (!application.toFront(milliseconds(2000))) {
        ++foregroundMisses;
        wchar_t name[64]{};
        GetClassNameW(GetForegroundWindow(), name, 64);
        Reply("foreground " + std::to_string(k) + " held by " + Utf8(name));
      }
      std::wstring const expected = wendrake::testing::system::TypistSentence(digit, k);
      std::string const typed = "nihao " + Utf8(expected.substr(2));

      int64_t const start = wendrake::bench::Counter();
      uint64_t const cpuStart = ThreadCpu();
      for (char c : typed) {
        Application::Key const key = application.press(Application::KeyOf(c));
        keys.push_back(key.microseconds);
        if (!key.eaten) ++notEaten;
      }
      cpuUs += static_cast<double>(ThreadCpu() - cpuStart) / 10.0;
      wallUs += wendrake::bench::Microseconds(wendrake::bench::Counter() - start);

      int64_t const lastKey = wendrake::bench::Counter();
      wendrake::testing::system::CardWait const card = wendrake::testing::system::WaitForCard(
          expected,
          [&](std::string const& again) {
            for (char c : again) application.press(Application::KeyOf(c));
          },
          [] { return gui::WindowText(CardField(kSourceField)); },
          [&](std::wstring const& seen) { return seen == expected; });
      sentAgain += static_cast<size_t>(card.sentAgain);
      if (card.reached) {
        ++shown;
        cardMs.push_back(wendrake::bench::Microseconds(wendrake::bench::Counter() - lastKey) / 1000);
      } else {
        ++lost;
        Reply("lost " + std::to_string(k) + " " + Utf8(card.seen));
      }
      if (translateEvery > 0 && (k + 1) % translateEvery == 0) {
        if (gui::PumpUntil([&] { return !gui::WindowText(CardField(kTranslationField)).empty(); },
                           milliseconds(15000))) {
          ++translated;
        } else {
          ++untranslated;
          Reply("untranslated " + std::to_string(k));
        }
      }
      if (holdMs > 0) gui::PumpFor(milliseconds(holdMs));
      application.empty();
      ReleaseMutex(token.get());
      if ((k + 1) % 200 == 0 || k + 1 == sentences) Reply("progress " + std::to_string(k + 1));
    }
  }
  using wendrake::bench::Percentile;
  char result[512];
  std::snprintf(result, sizeof result,
                "result keys=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f cpu_share=%.3f shown=%zu lost=%zu translated=%zu "
                "untranslated=%zu not_eaten=%zu foreground_misses=%zu card_p50_ms=%.1f card_p99_ms=%.1f sent_again=%zu",
                keys.size(), Percentile(keys, 0.5), Percentile(keys, 0.99), Percentile(keys, 1.0),
                wallUs > 0 ? cpuUs / wallUs : 0.0, shown, lost, translated, untranslated, notEaten, foregroundMisses,
                Percentile(cardMs, 0.5), Percentile(cardMs, 0.99), sentAgain);
  Reply(result);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    Reply("failed com 0");
    return 1;
  }
  int code = 0;
  if (argc > 1 && std::wstring(argv[1]) == wendrake::testing::system::kTypistMode) {
    if (argc < 5) {
      Reply("failed usage: typing_app --typist <digit> <sentences> <token> [translate every n] [hold ms]");
      code = 2;
    } else {
      code = Typist(_wtoi(argv[2]), _wtoi(argv[3]), argv[4], argc > 5 ? _wtoi(argv[5]) : 0, argc > 6 ? _wtoi(argv[6]) : 0);
    }
  } else {
    code = Commands();
  }
  CoUninitialize();
  return code;
}
