// rime_typist.exe: one application that types through the shipped rime.dll and Resources\rime beside
// it, for the tests that run several of them on one user folder. It types through the engine the text
// service uses, or with "--service" through the text service itself in the in-memory TSF host.
//
// Commands, one a line on standard input, each answered with one line (line_protocol.h):
//   type <letters>   the letters of a new composition; answers "shown " + the candidates, "|" between
//                    (the engine) or "shown" (the text service, which shows them in its window)
//   pick <key>       a digit or "space"; answers "commit " + what was committed
//   stall <function> rime.dll's next call of MoveFileExA (the replacement of a file by a copy written
//                    beside it) or WriteFile (an append) answers "stalled ..." and never returns, a
//                    WriteFile after writing half its bytes: a process ended there dies in the middle
//                    of its write
//   quit             ends the engine (or deactivates the service); answers "bye"
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/text.h"
#include "ime/rime_runtime.h"
#include "ime/text_service.h"
#include "tests/support/import_hook.h"
#include "tests/support/line_protocol.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::testing::Reply;

BOOL WINAPI StalledMove(LPCSTR from, LPCSTR, DWORD)
{
  Reply(std::string("stalled ") + from);
  Sleep(INFINITE);
  return FALSE;
}

// Writes the first half, as a write cut short would.
BOOL WINAPI StalledWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
  WriteFile(file, data, size / 2, written, overlapped);
  Reply("stalled " + std::to_string(size / 2) + " of " + std::to_string(size) + " bytes");
  Sleep(INFINITE);
  return FALSE;
}

// Points rime.dll's import of `function` (MoveFileExA or WriteFile) at its stalling replacement.
bool Stall(std::string const& function)
{
  void* replacement = function == "MoveFileExA" ? reinterpret_cast<void*>(&StalledMove)
                      : function == "WriteFile" ? reinterpret_cast<void*>(&StalledWrite)
                                                : nullptr;
  return replacement &&
         wendrake::testing::ReplaceImport(GetModuleHandleW(L"rime.dll"), function.c_str(), replacement, nullptr);
}

// The engine alone, as the text service drives it.
class EngineTypist {
 public:
  bool usable() const { return engine_ && engine_->session != 0; }
  std::string type(std::string const& letters)
  {
    wendrake::ime::EngineView view;
    for (char c : letters) engine_->process(static_cast<unsigned char>(c), view);
    std::string shown = "shown ";
    for (size_t i = 0; i < view.candidates.size(); ++i) shown += (i ? "|" : "") + view.candidates[i];
    return shown;
  }
  std::string pick(int code)
  {
    wendrake::ime::EngineView view;
    engine_->process(code, view);
    return "commit " + view.commit;
  }
  void quit() { engine_.reset(); }

 private:
  std::unique_ptr<wendrake::ime::RimeEngine> engine_ = std::make_unique<wendrake::ime::RimeEngine>();
};

// The text service in the in-memory TSF host: what it committed is read from the document.
class ServiceTypist {
 public:
  ServiceTypist() { activated_ = SUCCEEDED(host_.activate()); }
  bool usable() const { return activated_ && host_.service()->EngineUsable(); }
  std::string type(std::string const& letters)
  {
    start_ = host_.context()->document->text.size();
    for (char c : letters) press(static_cast<UINT>(c - 'a' + 'A'));
    return "shown";
  }
  // What the composition that began at `start_` left in the document.
  std::string pick(int code)
  {
    press(code == ' ' ? VK_SPACE : static_cast<UINT>(code));
    std::wstring const& text = host_.context()->document->text;
    return "commit " + wendrake::common::wide_to_utf8(text.substr(std::min(start_, text.size()))).value_or("");
  }
  void quit() { host_.deactivate(); }

 private:
  void press(UINT vk)
  {
    host_.keyDown(vk);
    host_.keyUp(vk);
  }
  wendrake::test::TsfHost host_;
  bool activated_ = false;
  size_t start_ = 0;
};

template <typename Typist>
int Serve(Typist& typist)
{
  if (!typist.usable()) {
    Reply("failed no Rime session");
    return 1;
  }
  Reply("ready");
  bool running = true;
  wendrake::testing::ReadLines(GetStdHandle(STD_INPUT_HANDLE), [&](std::string const& line) {
    if (!running) return;
    if (line.rfind("type ", 0) == 0) {
      Reply(typist.type(line.substr(5)));
    } else if (line.rfind("pick ", 0) == 0) {
      std::string const key = line.substr(5);
      Reply(typist.pick(key == "space" ? ' ' : static_cast<unsigned char>(key[0])));
    } else if (line.rfind("stall ", 0) == 0) {
      Reply(Stall(line.substr(6)) ? "stalling" : "failed no import of " + line.substr(6));
    } else if (line == "quit") {
      typist.quit();
      Reply("bye");
      running = false;
    } else {
      Reply("failed unknown command " + line);
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && std::strcmp(argv[1], "--service") == 0) {
    ServiceTypist typist;
    return Serve(typist);
  }
  EngineTypist typist;
  return Serve(typist);
}
