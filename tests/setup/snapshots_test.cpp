// Snapshots of what an installation changes outside its folder: the file format, capturing and
// comparing, and putting back the autostart value, the brand values and the Start-menu shortcuts.

#include <gtest/gtest.h>

#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/com_ptr.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/shell_link_file.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;
using detail::Snapshot;


std::vector<uint8_t> Header(uint32_t exists, uint32_t type, uint32_t length, char const* magic = "WDRWSNP1") {
  std::vector<uint8_t> bytes(magic, magic + 8);
  for (uint32_t value : {exists, type, length}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
  return bytes;
}

Snapshot Present(uint32_t type, std::string const& text) { return {true, type, {text.begin(), text.end()}}; }

TEST(SnapshotFile, FormatAndRefusals) {
  ScratchFolder scratch(L"snapshot-format");
  std::wstring const file = scratch / L"s.bin";

  detail::write_snapshot(file, Snapshot{});
  EXPECT_EQ(ReadBytes(file), Header(0, 0, 0));
  EXPECT_FALSE(detail::read_snapshot(file).exists);

  Snapshot const value = Present(REG_EXPAND_SZ, "abc");
  detail::write_snapshot(file, value);
  std::vector<uint8_t> expected = Header(1, REG_EXPAND_SZ, 3);
  expected.insert(expected.end(), {'a', 'b', 'c'});
  EXPECT_EQ(ReadBytes(file), expected);
  EXPECT_TRUE(detail::same_snapshot(detail::read_snapshot(file), value));

  struct Row {
    char const* name;
    std::vector<uint8_t> bytes;
  };
  auto with_data = [](std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(bytes.size() + count, 'x');
    return bytes;
  };
  std::vector<uint8_t> short_header = Header(0, 0, 0);
  short_header.pop_back();
  Row const rows[] = {
      {"absent with data", with_data(Header(0, 0, 1), 1)},
      {"exists 2", Header(2, 0, 0)},
      {"length 65537", with_data(Header(1, REG_BINARY, 65537), 65537)},
      {"a trailing byte", with_data(Header(1, REG_BINARY, 1), 2)},
      {"bad magic", Header(0, 0, 0, "WDRWSNP2")},
      {"short data", with_data(Header(1, REG_BINARY, 4), 3)},
      {"short header", short_header},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBytes(file, row.bytes);
    EXPECT_EQ(Code([&] { detail::read_snapshot(file); }), "snapshot_read");
  }
  EXPECT_EQ(Code([&] { detail::read_snapshot(scratch / L"missing.bin"); }), "snapshot_read");
  EXPECT_EQ(Code([&] { detail::read_snapshot(scratch.path()); }), "snapshot_read");
  EXPECT_EQ(Code([&] { detail::write_snapshot(scratch / L"missing\\s.bin", Snapshot{}); }), "snapshot_write");
}

TEST(SameSnapshot, ComparesExistsTypeAndBytes) {
  struct Row {
    char const* name;
    Snapshot a;
    Snapshot b;
    bool same;
  };
  Row const rows[] = {
      {"both absent, stray fields", Snapshot{}, Snapshot{false, REG_SZ, {1}}, true},
      {"empty present vs absent", Snapshot{true, REG_SZ, {}}, Snapshot{}, false},
      {"same bytes", Present(REG_SZ, "ab"), Present(REG_SZ, "ab"), true},
      {"REG_SZ vs REG_EXPAND_SZ", Present(REG_SZ, "ab"), Present(REG_EXPAND_SZ, "ab"), false},
      {"other bytes", Present(REG_SZ, "ab"), Present(REG_SZ, "ac"), false},
      {"other length", Present(REG_SZ, "ab"), Present(REG_SZ, "abc"), false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::same_snapshot(row.a, row.b), row.same);
    EXPECT_EQ(detail::same_snapshot(row.b, row.a), row.same);
  }
}

bool KeyExists(wchar_t const* subkey) {
  common::RegKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS;
}

class RegistrySnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteMachineKey(detail::kRunKey);
    DeleteMachineKey(detail::kUninstallKey);
  }
  void TearDown() override {
    DeleteMachineKey(detail::kRunKey);
    DeleteMachineKey(detail::kUninstallKey);
  }
};

TEST_F(RegistrySnapshotTest, AutostartValueRoundTripsAtTheLimit) {
  EXPECT_FALSE(detail::startup_snapshot().exists);
  Snapshot big{true, REG_BINARY, std::vector<uint8_t>(65536, 0x5a)};
  big.data.front() = 1;
  ASSERT_TRUE(detail::restore_startup(big));
  Snapshot const captured = detail::startup_snapshot();
  EXPECT_TRUE(detail::same_snapshot(captured, big));

  ScratchFolder scratch(L"snapshot-limit");
  detail::write_snapshot(scratch / L"s.bin", captured);
  Snapshot const loaded = detail::read_snapshot(scratch / L"s.bin");
  EXPECT_TRUE(detail::same_snapshot(loaded, big));
  ASSERT_TRUE(detail::restore_startup(Snapshot{}));
  ASSERT_TRUE(detail::restore_startup(loaded));
  EXPECT_TRUE(detail::same_snapshot(detail::startup_snapshot(), big));

  common::RegKey run = CreateMachineKey(detail::kRunKey);
  std::vector<uint8_t> const over(65537, 1);
  ASSERT_EQ(RegSetValueExW(run.get(), detail::kAutostartValue, 0, REG_BINARY, over.data(), 65537), ERROR_SUCCESS);
  EXPECT_EQ(Code([] { detail::startup_snapshot(); }), "startup_snapshot");
}

TEST_F(RegistrySnapshotTest, RestoreStartup) {
  // Absent, and no Run key: nothing to delete and no key made.
  EXPECT_TRUE(detail::restore_startup(Snapshot{}));
  EXPECT_FALSE(KeyExists(detail::kRunKey));

  Snapshot const value = Present(REG_SZ, std::string("x\0y\0\0\0", 6));
  EXPECT_TRUE(detail::restore_startup(value));
  EXPECT_TRUE(detail::same_snapshot(detail::startup_snapshot(), value));

  // A Run key that refuses writes: a value already as it was is no failure, a different one is.
  DeniedKey denied(detail::kRunKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  EXPECT_TRUE(detail::restore_startup(value));
  EXPECT_FALSE(detail::restore_startup(Snapshot{}));
  EXPECT_FALSE(detail::restore_startup(Present(REG_SZ, "other")));
  EXPECT_TRUE(detail::same_snapshot(detail::startup_snapshot(), value));
}

TEST_F(RegistrySnapshotTest, BrandValues) {
  detail::BrandSnapshots const brand = {Present(REG_SZ, "n"), Snapshot{}, Present(REG_EXPAND_SZ, "i")};
  EXPECT_FALSE(detail::restore_brand(brand));
  EXPECT_FALSE(KeyExists(detail::kUninstallKey));
  for (Snapshot const& s : detail::brand_snapshots()) EXPECT_FALSE(s.exists);

  common::RegKey entry = CreateMachineKey(detail::kUninstallKey);
  detail::registry_string(entry.get(), L"Publisher", L"someone");
  ASSERT_TRUE(detail::restore_brand(brand));
  detail::BrandSnapshots const captured = detail::brand_snapshots();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(detail::same_snapshot(captured[i], brand[i])) << i;

  ScratchFolder scratch(L"snapshot-brand");
  for (size_t i = 0; i < 3; ++i) detail::write_snapshot(scratch / detail::kSnapshotFiles[3 + i], brand[i]);
  detail::BrandSnapshots const loaded = detail::read_brand(scratch.path());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(detail::same_snapshot(loaded[i], brand[i])) << i;
}

// A version folder in the real install root and the two shortcut paths, all removed afterwards.
class ShortcutTest : public ::testing::Test {
 protected:
  fs::path folder_;
  fs::path current_;
  fs::path legacy_;

  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    fs::path const root = detail::install_root();
    folder_ = root / L"0.1.3";
    ASSERT_EQ(GetFileAttributesW(root.parent_path().c_str()), INVALID_FILE_ATTRIBUTES) << "stale install root";
    fs::create_directories(folder_);
    WriteText(folder_ / L"wendrake-install.marker", kMarker);
    WriteText(folder_ / L"Wendrake.exe", "x");
    current_ = detail::shortcut_path(false);
    legacy_ = detail::shortcut_path(true);
    fs::create_directories(current_.parent_path());
    DeleteFileW(current_.c_str());
    DeleteFileW(legacy_.c_str());
  }
  void TearDown() override {
    RemoveTree(detail::install_root().parent_path());
    DeleteFileW(current_.c_str());
    DeleteFileW(legacy_.c_str());
    CoUninitialize();
  }
  std::wstring Companion() const { return (folder_ / L"Wendrake.exe").native(); }
};

TEST_F(ShortcutTest, OwnershipByRawTarget) {
  MakeShortcut(current_, Companion());
  EXPECT_TRUE(detail::owned_shortcut(current_, folder_));
  EXPECT_FALSE(detail::owned_shortcut(current_, fs::path()));
  EXPECT_FALSE(detail::owned_shortcut(current_, detail::install_root() / L"0.1.4"));

  std::wstring upper = Companion();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  std::wstring slashes = Companion();
  for (wchar_t& c : slashes) c = c == L'\\' ? L'/' : c;
  struct Row {
    char const* name;
    std::wstring target;
    bool raw;  // written byte by byte, so that the target reads back unexpanded as on Windows
    bool owned;
  };
  ScopedVariable variable(L"WENDRAKE_TEST_FOLDER", folder_.native());
  ScopedVariable unset(L"WENDRAKE_UNSET_FOLDER", L"");
  Row const rows[] = {
      {"other letter case", upper, false, true},
      {"forward slashes", slashes, false, true},
      {"another program", (folder_ / L"WendrakeSetup.exe").native(), false, false},
      // As Windows saves a 64-bit program's link below Program Files; the variables are expanded in
      // the installer's own environment.
      {"Program Files as a variable", AsProgramFilesVariable(Companion()), true, true},
      {"a variable naming the folder", L"%WENDRAKE_TEST_FOLDER%\\Wendrake.exe", true, true},
      {"a variable naming another version", L"%ProgramFiles%\\Wendrake\\Windows\\0.1.4\\Wendrake.exe", true, false},
      {"a variable naming another folder", L"%SystemRoot%\\Wendrake.exe", true, false},
      {"an unset variable", L"%WENDRAKE_UNSET_FOLDER%\\Wendrake.exe", true, false},
  };
  ASSERT_EQ(rows[3].target, L"%ProgramFiles%\\Wendrake\\Windows\\0.1.3\\Wendrake.exe");
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.raw) {
      ASSERT_TRUE(WriteEnvironmentLink(current_.native(), row.target));
    } else {
      MakeShortcut(current_, row.target);
    }
    EXPECT_EQ(detail::owned_shortcut(current_, folder_), row.owned);
  }

  // The folder's own one is removed, anything else stays.
  MakeShortcut(legacy_, L"C:\\elsewhere\\Wendrake.exe");
  EXPECT_TRUE(detail::remove_owned_shortcut(true, folder_));
  EXPECT_TRUE(detail::is_plain_file(legacy_));
  MakeShortcut(legacy_, Companion());
  EXPECT_TRUE(detail::remove_owned_shortcut(true, folder_));
  EXPECT_FALSE(detail::is_plain_file(legacy_));
  EXPECT_TRUE(detail::remove_owned_shortcut(true, folder_));
}

TEST_F(ShortcutTest, Restore) {
  // A missing shortcut is written back without an ownership test.
  MakeShortcut(current_, L"C:\\before\\Wendrake.exe");
  Snapshot const before = detail::shortcut_snapshot(false);
  ASSERT_TRUE(before.exists);
  EXPECT_EQ(before.type, 0u);
  DeleteFileW(current_.c_str());
  EXPECT_TRUE(detail::restore_shortcut(before, folder_, false));
  EXPECT_TRUE(detail::same_snapshot(detail::shortcut_snapshot(false), before));

  // The new installation's shortcut is replaced by the old one, or removed when there was none.
  MakeShortcut(current_, Companion());
  MakeShortcut(legacy_, Companion());
  EXPECT_TRUE(detail::restore_shortcuts({before, Snapshot{}}, folder_));
  EXPECT_TRUE(detail::same_snapshot(detail::shortcut_snapshot(false), before));
  EXPECT_FALSE(detail::shortcut_snapshot(true).exists);

  // One the user pointed elsewhere is neither overwritten nor deleted.
  MakeShortcut(current_, L"C:\\user\\choice.exe");
  Snapshot const user = detail::shortcut_snapshot(false);
  EXPECT_FALSE(detail::restore_shortcut(before, folder_, false));
  EXPECT_FALSE(detail::restore_shortcut(Snapshot{}, folder_, false));
  EXPECT_TRUE(detail::same_snapshot(detail::shortcut_snapshot(false), user));

  // A foreign shortcut equal to its snapshot is left alone and counts as restored.
  EXPECT_TRUE(detail::restore_shortcut(user, folder_, false));

  // A stale temporary of this process makes the write-back fail and stays as it was.
  MakeShortcut(current_, Companion());
  std::wstring const temporary = current_.native() + L".rollback-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  WriteText(temporary, "stale");
  EXPECT_FALSE(detail::restore_shortcut(before, folder_, false));
  EXPECT_TRUE(detail::owned_shortcut(current_, folder_));
  EXPECT_EQ(ReadBytes(temporary), (std::vector<uint8_t>{'s', 't', 'a', 'l', 'e'}));
  DeleteFileW(temporary.c_str());

  // A folder in place of the shortcut cannot be captured.
  DeleteFileW(current_.c_str());
  CreateDirectoryW(current_.c_str(), nullptr);
  EXPECT_EQ(Code([] { detail::shortcut_snapshot(false); }), "shortcut_snapshot");
  EXPECT_FALSE(detail::restore_shortcut(before, folder_, false));
  RemoveDirectoryW(current_.c_str());
}

}  // namespace
}  // namespace wendrake::testing::setup
