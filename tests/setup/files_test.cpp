// The installer's paths and processes: path equality, the install root, running a program and
// stopping the user's companion, against the stand-in companion.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/handles.h"
#include "common/token.h"
#include "setup/files.h"
#include "setup/payload.h"
#include "tests/setup/fixture.h"
#include "tests/support/companion_run.h"
#include "tests/support/import_hook.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/standin_actions.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace standin = wendrake::testing::standin;
namespace fs = std::filesystem;

TEST(SamePath, ComparesByText) {
  struct Row {
    wchar_t const* a;
    wchar_t const* b;
    bool equal;
  };
  Row const rows[] = {
      {L"C:\\Program Files\\Wendrake", L"c:\\program files\\WENDRAKE", true},
      {L"C:\\Program Files\\Wendrake", L"C:/Program Files/Wendrake", true},
      {L"C:\\a\\b\\..\\c", L"C:\\a\\c", true},
      {L"C:\\a\\.\\c", L"C:\\a\\c", true},
      {L"C:\\a\\\\c", L"C:\\a\\c", true},
      {L"C:\\a\\c\\", L"C:\\a\\c", false},
      {L"C:\\a\\c\\", L"C:\\a\\c\\", true},
      {L"C:\\a\\c", L"C:\\a\\d", false},
      {L"C:\\a\\c", L"D:\\a\\c", false},
      {L"C:\\文件\\Ä", L"c:\\文件\\ä", true},
      {L"\\\\a\\b", L"\\a\\b", false},
      {L"//a/b", L"\\\\a\\b", true},
      {L"\\\\a\\b\\..\\c", L"\\\\a\\c", true},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(detail::same_path(row.a, row.b), row.equal)
        << common::wide_to_utf8(row.a).value_or("?") << " vs " << common::wide_to_utf8(row.b).value_or("?");
    EXPECT_EQ(detail::same_path(row.b, row.a), row.equal);
  }
}

// The files that the program flushes, by their final names.
std::set<std::wstring>& Flushed() {
  static std::set<std::wstring> names;
  return names;
}
decltype(&FlushFileBuffers) original_flush = nullptr;

std::wstring FinalName(HANDLE file) {
  std::vector<wchar_t> name(32768, L'\0');
  DWORD const length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  std::wstring text(name.data(), length < name.size() ? length : 0);
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

BOOL WINAPI RecordingFlush(HANDLE file) {
  Flushed().insert(FinalName(file));
  return original_flush(file);
}

// The installer's copy of itself comes from the file of the image that runs, never from another file
// found at its path: a copy of the same program is not it.
TEST(RunningImage, IsTheProgramsOwnFileOnly) {
  ScratchFolder scratch(L"running-image");
  std::wstring const program = detail::executable_path().native();
  std::wstring const copy = scratch / L"copy.exe";
  ASSERT_TRUE(CopyFileW(program.c_str(), copy.c_str(), FALSE));
  common::FileHandle other(CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other);
  EXPECT_FALSE(detail::is_running_image(other.get()));
  common::FileHandle const own = detail::open_running_image();
  EXPECT_TRUE(detail::is_running_image(own.get()));
  // Held so: it can be neither renamed nor written.
  EXPECT_FALSE(MoveFileExW(program.c_str(), (scratch / L"moved.exe").c_str(), 0));
}

// The name that the stand-in of K32GetMappedFileNameW gives the running image's mapping.
std::wstring& MappedName() {
  static std::wstring name;
  return name;
}

DWORD WINAPI MappedNameStandIn(HANDLE, void*, wchar_t* name, DWORD size) {
  std::wstring const& mapped = MappedName();
  if (mapped.size() >= size) return 0;
  std::copy(mapped.begin(), mapped.end(), name);
  name[mapped.size()] = L'\0';
  return static_cast<DWORD>(mapped.size());
}

// `path` (drive form) in the device form that Windows gives a mapping: the drive's device, then the rest.
std::wstring DeviceForm(std::wstring const& path) {
  std::vector<wchar_t> device(MAX_PATH, L'\0');
  if (!QueryDosDeviceW(path.substr(0, 2).c_str(), device.data(), MAX_PATH)) return L"";
  return std::wstring(device.data()) + path.substr(2);
}

// Windows names the mapping by the name the program was started by, in device form, short components
// and all; Wine gives the DOS-device form of the long path. Whatever the spelling, the file decides:
// the program's own file is accepted, and no other file is, a copy at its path included.
TEST(RunningImage, IsDecidedByTheFileNotItsName) {
  ScratchFolder scratch(L"running-image-names");
  std::wstring const program = detail::executable_path().native();
  std::wstring const folder = program.substr(0, program.rfind(L'\\'));
  std::wstring const file = program.substr(folder.size());
  std::vector<wchar_t> buffer(32768, L'\0');
  DWORD const length = GetShortPathNameW(program.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  std::wstring const short_name(buffer.data(), length);
  ASSERT_NE(short_name, L"");
  ASSERT_NE(short_name, program);
  std::wstring upper = program;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  std::wstring const link = scratch / L"link";
  ASSERT_TRUE(HostDirectoryLink(folder, link));
  std::wstring const copy = scratch / L"copy.exe";
  ASSERT_TRUE(CopyFileW(program.c_str(), copy.c_str(), FALSE));
  ASSERT_NE(DeviceForm(program), L"");

  struct Row {
    char const* name;
    std::wstring held;    // the file the installer holds
    std::wstring mapped;  // what the mapping is named
    bool accepted;
  };
  Row const rows[] = {
      {"Windows: a short name in device form", program, DeviceForm(short_name), true},
      {"Windows: the device form in other letter case", program, DeviceForm(upper), true},
      {"Wine: the DOS-device form", program, L"\\??\\" + program, true},
      {"started through a link to its folder", program, DeviceForm(link + file), true},
      {"held through a link to its folder", link + file, DeviceForm(program), true},
      {"a copy put at the path of the renamed program", copy, DeviceForm(program), false},
      {"the mapping of another file", program, DeviceForm(copy), false},
      {"a volume that no drive letter names", program, L"\\Device\\HarddiskVolume99" + program.substr(2), false},
      {"a name that opens nothing", program, DeviceForm(scratch / L"missing.exe"), false},
  };
  struct StandIn {
    void* original = nullptr;
    ~StandIn() {
      void* stand_in = nullptr;
      if (original) wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "K32GetMappedFileNameW", original, &stand_in);
    }
  } stand_in;
  ASSERT_TRUE(wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "K32GetMappedFileNameW",
                                               reinterpret_cast<void*>(&MappedNameStandIn), &stand_in.original));
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    MappedName() = row.mapped;
    common::FileHandle held(
        CreateFileW(row.held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    EXPECT_EQ(detail::is_running_image(held.get()), row.accepted);
    held.reset();
    // The installer holds its own path: it goes on, or stops before anything happens.
    if (row.held == program) {
      EXPECT_EQ(Code([] { detail::open_running_image(); }), row.accepted ? "" : "executable_path");
    }
  }
}

// A list parses only as the build writes it.
TEST(PayloadList, ParsesOnlyWhatTheBuildWrites) {
  std::string const hash(64, 'a');
  std::string const good = "WENDRAKE-PAYLOAD-1 2\n" + hash + " 5 Resources/cedict.tsv\n" + hash + " 0 rime.dll\n";
  ASSERT_TRUE(detail::parse_payload_list(good));
  EXPECT_EQ(detail::format_payload_list(*detail::parse_payload_list(good)), good);
  struct Row {
    char const* name;
    std::string text;
  };
  Row const rows[] = {
      {"empty", ""},
      {"another tag", "WENDRAKE-PAYLOAD-2 0\n"},
      {"a count too high", "WENDRAKE-PAYLOAD-1 3\n" + good.substr(good.find('\n') + 1)},
      {"a count with a leading zero", "WENDRAKE-PAYLOAD-1 02\n" + good.substr(good.find('\n') + 1)},
      {"no LF at the end", good.substr(0, good.size() - 1)},
      {"something after the last line", good + "\n"},
      {"upper-case hex", "WENDRAKE-PAYLOAD-1 1\n" + std::string(64, 'A') + " 5 rime.dll\n"},
      {"a size with a leading zero", "WENDRAKE-PAYLOAD-1 1\n" + hash + " 05 rime.dll\n"},
      {"names out of order", "WENDRAKE-PAYLOAD-1 2\n" + hash + " 0 rime.dll\n" + hash + " 5 Resources/cedict.tsv\n"},
      {"a name twice", "WENDRAKE-PAYLOAD-1 2\n" + hash + " 0 rime.dll\n" + hash + " 0 rime.dll\n"},
      {"a name that climbs", "WENDRAKE-PAYLOAD-1 1\n" + hash + " 0 Resources/../rime.dll\n"},
      {"a backslash", "WENDRAKE-PAYLOAD-1 1\n" + hash + " 0 Resources\\cedict.tsv\n"},
      {"an absolute name", "WENDRAKE-PAYLOAD-1 1\n" + hash + " 0 /rime.dll\n"},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(detail::parse_payload_list(row.text));
  }
}

// What the registration and the commit rely on is on the disk before them: every file of the new
// version folder is flushed by the copy that makes it, the installer's copy as well.
TEST(PayloadCopy, FlushesEveryFile) {
  ScratchFolder scratch(L"payload-flush");
  std::wstring const package = scratch / L"package";
  MakePackage(package, InstallerOf(kVersionW));
  std::wstring const target = scratch / L"target";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "FlushFileBuffers",
                                               reinterpret_cast<void*>(&RecordingFlush),
                                               reinterpret_cast<void**>(&original_flush)));
  detail::copy_payload(package + L"\\Payload", target, PayloadListOf(package + L"\\Payload"));
  common::FileHandle const image = detail::open_running_image();
  detail::copy_installer(image.get(), target);
  void* recording = nullptr;
  wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "FlushFileBuffers",
                                   reinterpret_cast<void*>(original_flush), &recording);
  size_t files = 0;
  for (fs::directory_entry const& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    common::FileHandle file(CreateFileW(entry.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    EXPECT_EQ(Flushed().count(FinalName(file.get())), 1u) << entry.path().string();
  }
  EXPECT_EQ(files, 6u);  // the five payload files and WendrakeSetup.exe
}

// The machine's operations for the next restart: type and data of the value, nullopt when it is absent.
struct PendingValue {
  DWORD type = 0;
  std::wstring data;
  bool operator==(PendingValue const&) const = default;
};
constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

std::optional<PendingValue> ReadPending() {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    throw std::runtime_error("no Session Manager key");
  }
  PendingValue value;
  DWORD bytes = 0;
  if (RegQueryValueExW(key.get(), kPendingRenames, nullptr, &value.type, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.data.resize(bytes / sizeof(wchar_t));
  RegQueryValueExW(key.get(), kPendingRenames, nullptr, &value.type, reinterpret_cast<BYTE*>(value.data.data()), &bytes);
  return value;
}

void WritePending(std::optional<PendingValue> const& value) {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) {
    throw std::runtime_error("no Session Manager key");
  }
  if (!value) {
    RegDeleteValueW(key.get(), kPendingRenames);
    return;
  }
  RegSetValueExW(key.get(), kPendingRenames, 0, value->type, reinterpret_cast<BYTE const*>(value->data.data()),
                 static_cast<DWORD>(value->data.size() * sizeof(wchar_t)));
}

// REG_MULTI_SZ data: each name ended by its NUL, then the empty string that ends the list.
PendingValue MultiString(std::vector<std::wstring> const& names, bool ended = true) {
  PendingValue value{REG_MULTI_SZ, L""};
  for (std::wstring const& name : names) value.data += name + L'\0';
  if (ended) value.data += L'\0';
  return value;
}

// Before an install makes its version folder, the restart's operations on anything in it go, and
// every other operation stays exactly as its program wrote it, in its order (MoveFileExW writes "\??\"
// names, an empty new name for a deletion and "!" before a new name that replaces).
TEST(PendingRenames, OnlyThoseInsideTheFolderAreTakenOff) {
  std::optional<PendingValue> const saved = ReadPending();
  struct Restore {
    std::optional<PendingValue> const& saved;
    ~Restore() { WritePending(saved); }
  } restore{saved};
  std::wstring const folder = L"C:\\Program Files\\Wendrake\\Windows\\0.1.3";
  std::wstring const ours = L"\\??\\" + folder;
  std::vector<std::wstring> const others = {
      L"\\??\\C:\\Windows\\Temp\\setup.tmp", L"",
      L"\\??\\C:\\Tool\\tool.dll.new", L"!\\??\\C:\\Tool\\tool.dll",
      L"\\??\\C:\\Program Files\\Wendrake\\Windows\\0.1.3-old\\rime.dll", L"",
      L"\\??\\C:\\Program Files\\Wendrake\\Windows\\0.1.30", L"",
      L"\\??\\C:\\Program Files\\Wendrake\\.removed\\rime-0.1.3-7-0.dll", L"",
      L"\\??\\UNC\\server\\share\\0.1.3\\rime.dll", L"",
  };
  std::vector<std::wstring> mixed = {others[0], others[1],
                                     ours + L"\\rime.dll", L"",
                                     others[2], others[3],
                                     ours + L"\\Resources\\cedict.tsv", L"\\??\\C:\\Tool\\cedict.tsv",
                                     L"\\??\\C:\\Tool\\WendrakeIme.dll", L"!" + ours + L"\\WendrakeIme.dll",
                                     L"\\??\\c:\\PROGRAM FILES\\wendrake\\windows\\0.1.3\\wendrake-install.marker", L""};
  mixed.insert(mixed.end(), others.begin() + 4, others.end());
  mixed.insert(mixed.end(), {ours, L""});
  struct Row {
    char const* name;
    std::optional<PendingValue> before;
    std::optional<PendingValue> after;
    bool cleared;
  };
  Row const rows[] = {
      {"nothing pending", std::nullopt, std::nullopt, true},
      {"only other programs' operations", MultiString(others), MultiString(others), true},
      {"ours among theirs", MultiString(mixed), MultiString(others), true},
      {"ours alone", MultiString({ours + L"\\rime.dll", L"", ours, L""}), std::nullopt, true},
      {"a list without its last empty string", MultiString({others[0], L"", ours, L""}, false),
       MultiString({others[0], L""}), true},
      {"no list of pairs", MultiString({ours, L"", others[0]}, false), MultiString({ours, L"", others[0]}, false), false},
      {"not a list at all", PendingValue{REG_SZ, ours + L'\0'}, PendingValue{REG_SZ, ours + L'\0'}, false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    WritePending(row.before);
    EXPECT_EQ(detail::unschedule_within(folder), row.cleared);
    EXPECT_EQ(ReadPending(), row.after);
  }
}

TEST(InstallRoot, IsInProgramFiles) { EXPECT_EQ(detail::install_root().native(), L"C:\\Program Files\\Wendrake\\Windows"); }

TEST(ShortcutPath, CurrentAndLegacy) {
  fs::path const programs = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  EXPECT_EQ(detail::shortcut_path(false), programs / L"言屿.lnk");
  EXPECT_EQ(detail::shortcut_path(true), programs / L"言屿学习（Windows体验版）.lnk");
}

TEST(ProcessSid, OfThisProcess) {
  EXPECT_EQ(common::current_user_sid().rfind(L"S-1-", 0), 0u);
  EXPECT_EQ(common::process_user_sid(nullptr), L"");
}

// A scratch folder with the stand-in companion's log; every process the stand-in logged is ended by
// its id at the end.
class CompanionTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_{L"setup-companion"};
  std::wstring log_ = scratch_ / L"runs.log";
  ScopedVariable log_variable_{L"WENDRAKE_STANDIN_LOG", log_};

  void TearDown() override {
    for (LoggedRun const& run : ReadRuns(log_)) {
      common::KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, run.process_id));
      if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), 5000);
      }
    }
  }

  std::wstring Folder(std::wstring const& name, bool with_companion) {
    std::wstring const folder = scratch_ / name;
    CreateDirectoryW(folder.c_str(), nullptr);
    if (with_companion) CopyInto(StandIn(L"Wendrake.exe"), folder + L"\\Wendrake.exe");
    return folder;
  }

  // Starts the stand-in companion of `folder` and waits for its window.
  common::KernelHandle StartCompanion(std::wstring const& folder) {
    std::wstring const program = folder + L"\\Wendrake.exe";
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &started)) {
      throw std::runtime_error("companion did not start");
    }
    CloseHandle(started.hThread);
    std::wstring const window_class = L"WendrakeBrokerWindow-" + common::current_user_sid();
    // Generous: a loaded two-core machine under Wine has been seen to take over 5 s for a first window.
    for (int i = 0; i < 1200 && !FindWindowW(window_class.c_str(), nullptr); ++i) Sleep(25);
    if (!FindWindowW(window_class.c_str(), nullptr)) throw std::runtime_error("companion window did not come");
    return common::KernelHandle(started.hProcess);
  }

  // The folders of the "--quit" runs logged so far.
  std::vector<std::wstring> QuitRuns() {
    std::vector<std::wstring> folders;
    for (LoggedRun const& run : ReadRuns(log_)) {
      if (run.command_line.find(L"--quit") != std::wstring::npos) folders.push_back(run.folder);
    }
    return folders;
  }
};

TEST_F(CompanionTest, RunReportsTheExitCode) {
  std::wstring const folder = Folder(L"run", true);
  fs::path const program = folder + L"\\Wendrake.exe";
  EXPECT_TRUE(detail::run(program, L"--quit", detail::kRunTimeoutMs));
  {
    ScopedVariable code(L"WENDRAKE_STANDIN_QUIT_EXIT", L"3");
    EXPECT_FALSE(detail::run(program, L"--quit", detail::kRunTimeoutMs));
  }
  EXPECT_FALSE(detail::run(folder + L"\\missing.exe", L"--quit", detail::kRunTimeoutMs));
}

TEST_F(CompanionTest, RunStartsFromTheProgramsFolderWithItsCommandLine) {
  std::wstring const folder = Folder(L"带 空格 的目录", true);
  std::wstring const program = folder + L"\\Wendrake.exe";
  ASSERT_TRUE(detail::run(program, L"--quit 中文 \"a b\"", detail::kRunTimeoutMs));
  std::vector<LoggedRun> const runs = ReadRuns(log_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command_line, L"\"" + program + L"\" --quit 中文 \"a b\"");
  EXPECT_TRUE(detail::same_path(runs[0].folder, folder)) << common::wide_to_utf8(runs[0].folder).value_or("?");
}

TEST_F(CompanionTest, RunGivesUpOnAProgramThatNeverEnds) {
  std::wstring const folder = Folder(L"never", true);
  ScopedVariable never(L"WENDRAKE_STANDIN_QUIT_DELAY_MS", L"never");
  ULONGLONG const start = GetTickCount64();
  EXPECT_FALSE(detail::run(folder + L"\\Wendrake.exe", L"--quit", detail::kRunTimeoutMs));
  ULONGLONG const waited = GetTickCount64() - start;
  EXPECT_GE(waited, 45000u);
  EXPECT_LT(waited, 50000u);
  std::vector<LoggedRun> const runs = ReadRuns(log_);
  ASSERT_EQ(runs.size(), 1u);
  common::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, runs[0].process_id));
  ASSERT_TRUE(process);
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // TearDown ends it
}

TEST_F(CompanionTest, QuitCompanion) {
  enum class Runs { none, previous, fresh, third };
  struct Row {
    char const* name;
    Runs companion;          // which folder's companion runs
    bool previous_program;   // Wendrake.exe in the previous folder
    bool new_program;        // Wendrake.exe in the new folder
    bool stop_previous;
    bool refuses;            // the running companion ignores the request to end
    bool result;
    bool still_running;
    std::vector<std::wstring> quit_from;  // folder names of the "--quit" runs, in order
  };
  Row const rows[] = {
      {"previous stopped", Runs::previous, true, true, true, false, true, false, {L"previous"}},
      {"previous kept", Runs::previous, true, true, false, false, true, true, {}},
      {"new stopped", Runs::fresh, true, true, false, false, true, false, {L"new"}},
      {"third folder", Runs::third, true, true, true, false, false, true, {}},
      {"refuses to quit", Runs::fresh, true, true, true, true, false, true, {L"new"}},
      {"none, both programs", Runs::none, true, true, true, false, true, false, {L"new"}},
      {"none, previous program", Runs::none, true, false, true, false, true, false, {L"previous"}},
      {"none, new program", Runs::none, false, true, false, false, true, false, {L"new"}},
      {"none, no program", Runs::none, false, false, true, false, false, false, {}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder scratch(L"quit");
    DeleteFileW(log_.c_str());
    auto const folder = [&](wchar_t const* name, bool program) {
      std::wstring const path = scratch / name;
      CreateDirectoryW(path.c_str(), nullptr);
      if (program) CopyInto(StandIn(L"Wendrake.exe"), path + L"\\Wendrake.exe");
      return path;
    };
    std::wstring const previous = folder(L"previous", row.previous_program || row.companion == Runs::previous);
    std::wstring const fresh = folder(L"new", row.new_program || row.companion == Runs::fresh);
    std::wstring const third = folder(L"third", row.companion == Runs::third);
    common::KernelHandle companion;
    if (row.companion != Runs::none) {
      ScopedVariable refuse(L"WENDRAKE_STANDIN_REFUSE", row.refuses ? L"1" : L"");
      companion = StartCompanion(row.companion == Runs::previous ? previous
                                 : row.companion == Runs::fresh  ? fresh
                                                                 : third);
    }
    EXPECT_EQ(detail::quit_companion(previous, fresh, row.stop_previous), row.result);
    if (companion) {
      DWORD const wait = WaitForSingleObject(companion.get(), row.still_running ? 0 : 5000);
      EXPECT_EQ(wait == WAIT_TIMEOUT, row.still_running);
    }
    std::vector<std::wstring> expected;
    for (std::wstring const& name : row.quit_from) expected.push_back(scratch / name);
    std::vector<std::wstring> const quit_from = QuitRuns();
    ASSERT_EQ(quit_from.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(detail::same_path(quit_from[i], expected[i]));
    TearDown();
  }
}

// The real companion, run from the new version folder, stopped through its own "--quit".
TEST_F(CompanionTest, StopsTheRealCompanion) {
  std::wstring const previous = Folder(L"previous", true);
  std::wstring const fresh = Folder(L"new", false);
  for (wchar_t const* name : {L"Wendrake.exe", L"libsodium.dll", L"rime.dll"}) {
    CopyInto(ProgramDirectory() + L"\\" + name, fresh + L"\\" + name);
  }
  std::wstring const program = fresh + L"\\Wendrake.exe";
  std::wstring command = L"\"" + program + L"\" --background";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, fresh.c_str(),
                             &startup, &started));
  CloseHandle(started.hThread);
  common::KernelHandle companion(started.hProcess);
  // Its window and its instance mutex, or a loaded machine quits one that is still starting.
  ASSERT_NE(WaitForCompanionWindow(std::chrono::seconds(30)), nullptr);

  ULONGLONG const start = GetTickCount64();
  bool const stopped = detail::quit_companion(previous, fresh, false);
  ULONGLONG const took = GetTickCount64() - start;
  DWORD const ended = WaitForSingleObject(companion.get(), stopped ? 5000 : 0);
  // A companion left running would hold this prefix's files for every later installer test.
  if (ended != WAIT_OBJECT_0) TerminateProcess(companion.get(), 9);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  EXPECT_EQ(FindWindowW(CompanionWindowClass().c_str(), nullptr), nullptr);
  std::cout << "quit_companion with the real companion: " << took << " ms\n";
}

// The rollback of a fresh install passes no previous folder: a Wendrake.exe in the current folder
// must not be taken for it.
TEST_F(CompanionTest, ProgramInTheCurrentFolderNeverStarts) {
  std::wstring const current = Folder(L"current", true);
  std::wstring const fresh = Folder(L"new", false);
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  SetCurrentDirectoryW(current.c_str());
  bool const result = detail::quit_companion(fs::path(), fresh, true);
  SetCurrentDirectoryW(saved);
  EXPECT_FALSE(result);
  EXPECT_TRUE(ReadRuns(log_).empty());
}

}  // namespace
}  // namespace wendrake::testing::setup
