#include "tests/support/installer/installer_tools.h"

#include <aclapi.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "build_config.h"
#include "common/handles.h"
#include "common/remove_tree.h"
#include "common/sha256.h"
#include "common/text.h"
#include "setup/payload.h"
#include "tests/support/installer/standin_actions.h"
#include "tests/support/test_support.h"

namespace wendrake::testing {
namespace {

using common::KernelHandle;
using common::RegKey;

// The control ids of the parts of a message box.
constexpr int kBoxTextId = 0xFFFF;
constexpr int kBoxIconId = 0x0440;

std::wstring window_text(HWND window) {
  int const length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

std::wstring class_name(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

// The icon a message box shows. Icon handles of another process cannot be drawn here, so the box's
// icon is read from the screen and matched against each system icon drawn on the same background:
// the closest one wins, when it is close at all.
UINT box_icon(HWND box) {
  HWND const control = GetDlgItem(box, kBoxIconId);
  if (!control || !IsWindowVisible(control)) return 0;
  RECT place{};
  GetWindowRect(control, &place);
  int const width = place.right - place.left;
  int const height = place.bottom - place.top;
  if (width < 16 || height < 16) return 0;
  auto const samples = [&](HDC source, int left, int top) {
    std::vector<COLORREF> pixels;
    for (int y = 2; y < height - 1; y += 3) {
      for (int x = 2; x < width - 1; x += 3) pixels.push_back(GetPixel(source, left + x, top + y));
    }
    return pixels;
  };
  HDC screen = GetDC(nullptr);
  std::vector<COLORREF> const seen = samples(screen, place.left, place.top);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ const old = SelectObject(memory, bitmap);
  auto const drawn = [&](HICON icon) {
    RECT const all{0, 0, width, height};
    FillRect(memory, &all, GetSysColorBrush(COLOR_3DFACE));
    DrawIconEx(memory, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
    return samples(memory, 0, 0);
  };
  struct Candidate {
    wchar_t const* id;
    UINT flag;
  };
  Candidate const candidates[] = {{IDI_HAND, MB_ICONERROR},
                                  {IDI_QUESTION, MB_ICONQUESTION},
                                  {IDI_EXCLAMATION, MB_ICONWARNING},
                                  {IDI_ASTERISK, MB_ICONINFORMATION}};
  UINT best = 0;
  size_t best_differences = seen.size() / 10 + 1;
  for (Candidate const& candidate : candidates) {
    std::vector<COLORREF> const expected = drawn(LoadIconW(nullptr, candidate.id));
    size_t differences = 0;
    for (size_t i = 0; i < seen.size(); ++i) differences += seen[i] != expected[i];
    if (differences < best_differences) {
      best = candidate.flag;
      best_differences = differences;
    }
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return best;
}

Box read_box(HWND window) {
  Box box;
  box.title = window_text(window);
  if (HWND const text = GetDlgItem(window, kBoxTextId)) box.text = window_text(text);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (class_name(child) == L"Button" && IsWindowVisible(child)) box.buttons.push_back(window_text(child));
  }
  box.icon = box_icon(window);
  return box;
}

struct BoxSearch {
  DWORD process_id;
  std::set<HWND> const* seen;
  HWND found = nullptr;
};

BOOL CALLBACK find_box(HWND window, LPARAM parameter) {
  auto& search = *reinterpret_cast<BoxSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search.process_id || !IsWindowVisible(window) || class_name(window) != L"#32770" ||
      search.seen->count(window)) {
    return TRUE;
  }
  search.found = window;
  return FALSE;
}

}  // namespace

BoxRun DriveBoxes(std::wstring const& program, std::wstring const& arguments, BoxAnswer const& answer,
                  DWORD timeout_ms, std::wstring const& folder) {
  StartOptions options;
  options.folder = folder.empty() ? program.substr(0, program.find_last_of(L"\\/")) : folder;
  return DriveStarted(StartProgram(program, arguments, options), answer, timeout_ms);
}

BoxRun DriveStarted(KernelHandle process, BoxAnswer const& answer, DWORD timeout_ms) {
  BoxRun run;
  run.process_id = GetProcessId(process.get());
  std::set<HWND> seen;
  ULONGLONG const deadline = GetTickCount64() + timeout_ms;
  while (WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
    if (GetTickCount64() > deadline) {
      TerminateProcess(process.get(), 99);
      WaitForSingleObject(process.get(), 5000);
      return run;
    }
    BoxSearch search{run.process_id, &seen};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    if (!search.found) continue;
    // Let the box finish laying out its controls before reading them.
    Sleep(50);
    seen.insert(search.found);
    run.boxes.push_back(read_box(search.found));
    int const button = answer ? answer(run.boxes.back(), run.process_id) : IDOK;
    if (button != 0) {
      PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(search.found, button)));
    }
  }
  run.finished = true;
  GetExitCodeProcess(process.get(), &run.exit_code);
  return run;
}

std::wstring InstallerFile(std::wstring const& name) { return ProgramDirectory() + L"\\installer\\" + name; }

std::wstring InstallerOf(std::wstring const& version) {
  if (version == kVersionW) return InstallerFile(L"WendrakeSetup.exe");
  return InstallerFile(L"versions\\" + version + L"\\WendrakeSetup.exe");
}

void MakePackage(std::wstring const& folder, std::wstring const& installer) {
  std::wstring const payload = folder + L"\\Payload";
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW(payload.c_str(), nullptr);
  CreateDirectoryW((payload + L"\\Resources").c_str(), nullptr);
  bool copied = CopyFileW(installer.c_str(), (folder + L"\\WendrakeSetup.exe").c_str(), FALSE);
  for (wchar_t const* name : {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll", L"libsodium.dll"}) {
    copied = copied && CopyFileW(InstallerFile(std::wstring(L"standins\\") + name).c_str(),
                                 (payload + L"\\" + name).c_str(), FALSE);
  }
  if (!copied) throw std::runtime_error("package not made");
  std::string const glossary = "你好\thello\n";
  WriteBytes(payload + L"\\Resources\\cedict.tsv", std::vector<uint8_t>(glossary.begin(), glossary.end()));
  StampPackage(folder);
}

std::string PayloadListOf(std::wstring const& payload) {
  std::vector<setup::detail::PayloadFile> files;
  for (common::TreeEntry const& entry : common::walk_tree(payload)) {
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::wstring name = entry.path.substr(payload.size() + 1);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    common::FileHandle file(CreateFileW(entry.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    common::Sha256 hash;
    std::vector<char> buffer(1 << 20);
    if (!file) throw std::runtime_error("payload file not hashed");
    uint64_t size = 0;
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
        throw std::runtime_error("payload file not hashed");
      }
      if (read == 0) break;
      if (!hash.add(buffer.data(), read)) throw std::runtime_error("payload file not hashed");
      size += read;
    }
    std::string digest = hash.hex();
    if (digest.empty()) throw std::runtime_error("payload file not hashed");
    files.push_back({common::wide_to_utf8(name).value(), size, std::move(digest)});
  }
  return setup::detail::format_payload_list(std::move(files));
}

void StampPayloadList(std::wstring const& installer, std::string const& list) {
  HANDLE const update = BeginUpdateResourceW(installer.c_str(), FALSE);
  if (!update) throw std::runtime_error("payload list not stamped");
  bool const written =
      UpdateResourceW(update, RT_RCDATA, setup::detail::kPayloadListResource, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                      const_cast<char*>(list.data()), static_cast<DWORD>(list.size()));
  if (!EndUpdateResourceW(update, !written) || !written) throw std::runtime_error("payload list not stamped");
}

void StampPackage(std::wstring const& folder) {
  StampPayloadList(folder + L"\\WendrakeSetup.exe", PayloadListOf(folder + L"\\Payload"));
}

std::optional<std::string> PayloadListIn(std::wstring const& installer) {
  common::ModuleHandle module(
      LoadLibraryExW(installer.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) throw std::runtime_error("installer not loaded");
  HRSRC const found = FindResourceW(module.get(), setup::detail::kPayloadListResource, RT_RCDATA);
  if (!found) return std::nullopt;
  HGLOBAL const loaded = LoadResource(module.get(), found);
  char const* const bytes = loaded ? static_cast<char const*>(LockResource(loaded)) : nullptr;
  if (!bytes) return std::nullopt;
  return std::string(bytes, SizeofResource(module.get(), found));
}

Holder::Holder(std::wstring const& path, std::wstring const& share) {
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  // Two holders made in the same millisecond must not share their signal files.
  static unsigned made = 0;
  signals_ = std::wstring(temporary) + L"holder-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++made);
  CreateDirectoryW(signals_.c_str(), nullptr);
  std::wstring const ready = signals_ + L"\\ready";
  process_ = StartProgram(InstallerFile(L"setup_holder.exe"), share + L" \"" + path + L"\" \"" + ready + L"\" \"" +
                                                                  signals_ + L"\\release\"");
  try {
    for (int waited = 0; waited < 30000; waited += 20) {
      DWORD code = STILL_ACTIVE;
      GetExitCodeProcess(process_.get(), &code);
      if (GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::vector<uint8_t> const bytes = ReadBytes(ready);
        state_ = std::string(bytes.begin(), bytes.end());
        if (!state_.empty() && state_.back() == '\n') state_.pop_back();
        return;
      }
      if (code != STILL_ACTIVE) {
        break;
      }
      Sleep(20);
    }
    throw std::runtime_error("holder did not report");
  } catch (...) {
    // No destructor runs for a constructor that throws: a holder left waiting for its release would
    // keep the file held, and the test's output open, until the test's time-out.
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
    RemoveTree(signals_);
    throw;
  }
}

DWORD Holder::release() {
  if (!process_) return 0;
  WriteBytes(signals_ + L"\\release", {});
  WaitForSingleObject(process_.get(), 30000);
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  process_.reset();
  return code;
}

Holder::~Holder() {
  release();
  RemoveTree(signals_);
}

DeniedKey::DeniedKey(std::wstring subkey, DWORD rights) : subkey_(std::move(subkey)) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), 0, READ_CONTROL | WRITE_DAC | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("key for a deny entry not opened");
  }
  DWORD size = 0;
  RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  saved_.resize(size);
  if (RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) {
    throw std::runtime_error("key's access list not read");
  }
  if (!standin::deny_key(subkey_, rights)) throw std::runtime_error("deny entry not set");
}

DeniedKey::~DeniedKey() {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS) {
    RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, saved_.data());
  }
}

ScopedVariable::ScopedVariable(std::wstring name, std::wstring const& value) : name_(std::move(name)) {
  wchar_t buffer[32768];
  DWORD const length = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
  had_ = length > 0 && length < 32768;
  if (had_) old_.assign(buffer, length);
  SetEnvironmentVariableW(name_.c_str(), value.empty() ? nullptr : value.c_str());
}

ScopedVariable::~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

std::vector<std::wstring> RestartDeletions() {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                    key.put()) != ERROR_SUCCESS) {
    return {};
  }
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 2, L'\0');
  RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                   &size);
  RegDeleteValueW(key.get(), L"PendingFileRenameOperations");
  // Pairs of source and destination; an empty destination means delete.
  std::vector<std::wstring> strings;
  for (wchar_t const* at = text.data(); at < text.data() + size / sizeof(wchar_t); at += strings.back().size() + 1) {
    strings.emplace_back(at);
  }
  std::vector<std::wstring> deleted;
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    std::wstring path = strings[i];
    if (path.rfind(L"\\??\\", 0) == 0) path = path.substr(4);
    if (!strings[i + 1].empty() || path.empty()) continue;
    if (DeleteFileW(path.c_str()) || RemoveDirectoryW(path.c_str())) deleted.push_back(path);
  }
  return deleted;
}


}  // namespace wendrake::testing
