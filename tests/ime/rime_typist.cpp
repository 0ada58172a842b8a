// rime_typist.exe: one application that types through the shipped rime.dll and Resources\rime beside
// it, for the tests that run several of them on one user folder. It types through the engine the text
// service uses, or with "--service" through the text service itself in the in-memory TSF host.
//
// Commands, one a line on standard input, each answered with one line (line_protocol.h):
//   type <letters>   the letters of a new composition; answers "shown " + the candidates, "|" between
//                    (the engine) or "shown" (the text service, which shows them in its window)
//   pick <key>       a digit or "space"; answers "commit " + what was committed
//   stall <function> rime.dll's next call of MoveFileExW (the replacement of a file by a copy written
//                    beside it) or WriteFile (an append) answers "stalled ..." and never returns, a
//                    WriteFile after writing half its bytes: a process ended there dies in the middle
//                    of its write, one left there stays stopped with what it holds
//   clear            abandons the composition; answers "cleared"
//   slowest          answers "slowest " + the microseconds of the slowest key of the last type or pick
//   activation       answers "activation " + the microseconds that the engine's construction (or the
//                    service's activation) took
//   codepage         answers "codepage " + the process's ANSI code page
//   descriptors      answers "descriptors " + the security descriptors that rime.dll passed when it
//                    created its named mutex and its file mapping, "|" between, each its DACL as SDDL,
//                    " label ", the mandatory label's SID, " mask " and its mask
//   quit             ends the engine (or deactivates the service); answers "bye"
//
// With "--denied", rime.dll is refused every named mutex and file mapping with ERROR_ACCESS_DENIED, as a
// process of a user is refused objects whose security or integrity label keeps it out. Otherwise what
// it asks for when it creates them is recorded (Wine keeps no label on them).
// With "--file-ids=refused", rime.dll's query of a file's 128-bit ID (GetFileInformationByHandleEx with
// FileIdInfo) fails with ERROR_INVALID_PARAMETER, as on some network shares; with "--file-ids=none" the
// file system has no IDs at all: that query answers an ID of 0 and GetFileInformationByHandle a file
// index of 0.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/text.h"
#include "ime/rime_runtime.h"
#include "ime/text_service.h"
#include "tests/support/import_hook.h"
#include "tests/support/line_protocol.h"
#include "tests/support/test_support.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::testing::Reply;

BOOL WINAPI StalledMove(LPCWSTR from, LPCWSTR, DWORD)
{
  Reply("stalled " + wendrake::common::wide_to_utf8(from).value_or("?"));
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

// Points rime.dll's import of `function` (MoveFileExW or WriteFile) at its stalling replacement.
bool Stall(std::string const& function)
{
  void* replacement = function == "MoveFileExW" ? reinterpret_cast<void*>(&StalledMove)
                      : function == "WriteFile" ? reinterpret_cast<void*>(&StalledWrite)
                                                : nullptr;
  return replacement &&
         wendrake::testing::ReplaceImport(GetModuleHandleW(L"rime.dll"), function.c_str(), replacement, nullptr);
}

// rime.dll from beside this program, as the runtime loads it.
HMODULE LoadRime()
{
  return LoadLibraryExW((wendrake::testing::ProgramDirectory() + L"\\rime.dll").c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// rime.dll's named mutexes and file mappings are refused (denied) or the descriptors it passes for them
// recorded; its other objects (the runtime's own, unnamed) are made as they would be.
bool denied = false;
std::string passedToMutex = "(none)";
std::string passedToMapping = "(none)";
decltype(&CreateMutexW) createMutex = nullptr;
decltype(&CreateFileMappingW) createFileMapping = nullptr;
decltype(&OpenMutexW) openMutex = nullptr;
decltype(&OpenFileMappingW) openFileMapping = nullptr;
decltype(&CreateMutexA) createMutexA = nullptr;
decltype(&CreateFileMappingA) createFileMappingA = nullptr;

// The DACL as SDDL, then the mandatory label: its SID and access mask (Wine writes no label as SDDL).
std::string Describe(LPSECURITY_ATTRIBUTES attributes)
{
  if (!attributes || !attributes->lpSecurityDescriptor) return "(default)";
  PSECURITY_DESCRIPTOR const descriptor = attributes->lpSecurityDescriptor;
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return "(not convertible)";
  }
  std::string description = wendrake::common::wide_to_utf8(text).value_or("?");
  LocalFree(text);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  void* ace = nullptr;
  if (!GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present || !sacl ||
      sacl->AceCount != 1 || !GetAce(sacl, 0, &ace) ||
      static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    return description + " no label";
  }
  auto* const label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  if (!ConvertSidToStringSidW(&label->SidStart, &text)) return description + " (label not convertible)";
  description += " label " + wendrake::common::wide_to_utf8(text).value_or("?") + " mask " +
                 std::to_string(label->Mask);
  LocalFree(text);
  return description;
}

HANDLE Denied()
{
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

HANDLE WINAPI WatchedCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCWSTR name)
{
  if (!name) return createMutex(attributes, owner, name);
  if (denied) return Denied();
  passedToMutex = Describe(attributes);
  return createMutex(attributes, owner, name);
}

HANDLE WINAPI WatchedCreateMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection, DWORD high,
                                   DWORD low, LPCWSTR name)
{
  if (!name) return createFileMapping(file, attributes, protection, high, low, name);
  if (denied) return Denied();
  passedToMapping = Describe(attributes);
  return createFileMapping(file, attributes, protection, high, low, name);
}

HANDLE WINAPI WatchedOpenMutex(DWORD access, BOOL inherit, LPCWSTR name)
{
  return denied ? Denied() : openMutex(access, inherit, name);
}

HANDLE WINAPI WatchedOpenMapping(DWORD access, BOOL inherit, LPCWSTR name)
{
  return denied ? Denied() : openFileMapping(access, inherit, name);
}

// The narrow forms, which a rime.dll of an earlier build used.
HANDLE WINAPI WatchedCreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCSTR name)
{
  return name && denied ? Denied() : createMutexA(attributes, owner, name);
}

HANDLE WINAPI WatchedCreateMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection, DWORD high,
                                    DWORD low, LPCSTR name)
{
  return name && denied ? Denied() : createFileMappingA(file, attributes, protection, high, low, name);
}

enum class FileIds { kGiven, kRefused, kNone };
FileIds fileIds = FileIds::kGiven;
decltype(&GetFileInformationByHandleEx) getFileInformationEx = nullptr;
decltype(&GetFileInformationByHandle) getFileInformation = nullptr;

BOOL WINAPI WatchedGetFileInformationEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size)
{
  if (kind != FileIdInfo || fileIds == FileIds::kGiven) return getFileInformationEx(file, kind, out, size);
  if (fileIds == FileIds::kRefused) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!getFileInformationEx(file, kind, out, size)) return FALSE;
  std::memset(&static_cast<FILE_ID_INFO*>(out)->FileId, 0, sizeof(FILE_ID_128));
  return TRUE;
}

BOOL WINAPI WatchedGetFileInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out)
{
  if (!getFileInformation(file, out)) return FALSE;
  if (fileIds == FileIds::kNone) out->nFileIndexHigh = out->nFileIndexLow = 0;
  return TRUE;
}

// Loads rime.dll and watches its named objects; false when it imports none of the functions that make
// them.
bool WatchNamedObjects()
{
  HMODULE const rime = LoadRime();
  bool watched = false;
  auto const watch = [&](char const* function, auto* replacement, auto** original) {
    watched |= wendrake::testing::ReplaceImport(rime, function, reinterpret_cast<void*>(replacement),
                                                reinterpret_cast<void**>(original));
  };
  watch("CreateMutexW", &WatchedCreateMutex, &createMutex);
  watch("CreateFileMappingW", &WatchedCreateMapping, &createFileMapping);
  watch("OpenMutexW", &WatchedOpenMutex, &openMutex);
  watch("OpenFileMappingW", &WatchedOpenMapping, &openFileMapping);
  watch("CreateMutexA", &WatchedCreateMutexA, &createMutexA);
  watch("CreateFileMappingA", &WatchedCreateMappingA, &createFileMappingA);
  if (fileIds != FileIds::kGiven &&
      (!wendrake::testing::ReplaceImport(rime, "GetFileInformationByHandleEx",
                                         reinterpret_cast<void*>(&WatchedGetFileInformationEx),
                                         reinterpret_cast<void**>(&getFileInformationEx)) ||
       !wendrake::testing::ReplaceImport(rime, "GetFileInformationByHandle",
                                         reinterpret_cast<void*>(&WatchedGetFileInformation),
                                         reinterpret_cast<void**>(&getFileInformation)))) {
    return false;
  }
  return watched;
}

using Clock = std::chrono::steady_clock;

// The engine alone, as the text service drives it.
int64_t MicrosecondsSince(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

class EngineTypist {
 public:
  EngineTypist()
  {
    Clock::time_point const start = Clock::now();
    engine_ = std::make_unique<wendrake::ime::RimeEngine>();
    activation = MicrosecondsSince(start);
  }
  bool usable() const { return engine_ && engine_->session != 0; }
  std::string type(std::string const& letters)
  {
    wendrake::ime::EngineView view;
    slowest = 0;
    for (char c : letters) key([&] { engine_->process(static_cast<unsigned char>(c), view); });
    std::string shown = "shown ";
    for (size_t i = 0; i < view.candidates.size(); ++i) shown += (i ? "|" : "") + view.candidates[i];
    return shown;
  }
  std::string pick(int code)
  {
    wendrake::ime::EngineView view;
    slowest = 0;
    key([&] { engine_->process(code, view); });
    return "commit " + view.commit;
  }
  void clear() { engine_->clear(); }
  void quit() { engine_.reset(); }
  int64_t slowest = 0;
  int64_t activation = 0;

 private:
  template <typename Key>
  void key(Key const& press)
  {
    Clock::time_point const start = Clock::now();
    press();
    slowest = std::max(slowest, MicrosecondsSince(start));
  }
  std::unique_ptr<wendrake::ime::RimeEngine> engine_;
};

// The text service in the in-memory TSF host: what it committed is read from the document.
class ServiceTypist {
 public:
  ServiceTypist()
  {
    Clock::time_point const start = Clock::now();
    activated_ = SUCCEEDED(host_.activate());
    activation = MicrosecondsSince(start);
  }
  bool usable() const { return activated_ && host_.service()->EngineUsable(); }
  std::string type(std::string const& letters)
  {
    start_ = host_.context()->document->text.size();
    slowest = 0;
    for (char c : letters) press(static_cast<UINT>(c - 'a' + 'A'));
    return "shown";
  }
  // What the composition that began at `start_` left in the document.
  std::string pick(int code)
  {
    slowest = 0;
    press(code == ' ' ? VK_SPACE : static_cast<UINT>(code));
    std::wstring const& text = host_.context()->document->text;
    return "commit " + wendrake::common::wide_to_utf8(text.substr(std::min(start_, text.size()))).value_or("");
  }
  void clear() { press(VK_ESCAPE); }
  void quit() { host_.deactivate(); }
  int64_t slowest = 0;
  int64_t activation = 0;

 private:
  void press(UINT vk)
  {
    Clock::time_point const start = Clock::now();
    host_.keyDown(vk);
    host_.keyUp(vk);
    slowest = std::max(slowest, MicrosecondsSince(start));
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
    } else if (line == "clear") {
      typist.clear();
      Reply("cleared");
    } else if (line == "slowest") {
      Reply("slowest " + std::to_string(typist.slowest));
    } else if (line == "activation") {
      Reply("activation " + std::to_string(typist.activation));
    } else if (line == "descriptors") {
      Reply("descriptors " + passedToMutex + "|" + passedToMapping);
    } else if (line == "codepage") {
      Reply("codepage " + std::to_string(GetACP()));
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
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    denied |= std::strcmp(argv[i], "--denied") == 0;
    service |= std::strcmp(argv[i], "--service") == 0;
    if (std::strcmp(argv[i], "--file-ids=refused") == 0) fileIds = FileIds::kRefused;
    if (std::strcmp(argv[i], "--file-ids=none") == 0) fileIds = FileIds::kNone;
  }
  if (!WatchNamedObjects()) {
    Reply("failed no named objects to watch");
    return 1;
  }
  if (service) {
    ServiceTypist typist;
    return Serve(typist);
  }
  EngineTypist typist;
  return Serve(typist);
}
