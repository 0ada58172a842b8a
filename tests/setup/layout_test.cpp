// The installed layout: the ownership marker, version folders, the registered previous installation
// and the upgrade record, on folders and entries written by the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "setup/files.h"
#include "setup/layout.h"
#include "setup/registry.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;


// An install root in a scratch folder with version folders made on request.
class LayoutTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_{L"layout"};
  std::wstring root_ = scratch_ / L"Windows";

  void SetUp() override {
    CreateDirectoryW(root_.c_str(), nullptr);
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
  }
  void TearDown() override {
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
  }

  // A complete version folder: marker, both programs and the library.
  std::wstring VersionFolder(std::wstring const& version) {
    std::wstring const folder = root_ + L"\\" + version;
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteText(folder + L"\\wendrake-install.marker", kMarker);
    for (wchar_t const* name : {L"Wendrake.exe", L"WendrakeSetup.exe", L"WendrakeIme.dll"}) {
      WriteText(folder + L"\\" + name, "x");
    }
    return folder;
  }

  void RegisterInstall(std::wstring const& folder, std::wstring const& version, std::wstring const& library) {
    detail::record_uninstall(folder, version);
    common::RegKey server = CreateMachineKey(detail::com_key());
    detail::registry_string(server.get(), nullptr, library);
  }
};

TEST_F(LayoutTest, OwnershipMarker) {
  struct Row {
    char const* name;
    std::string bytes;
    bool owned;
  };
  std::string const sixty_four = kMarker + "second line\n" + std::string(64 - kMarker.size() - 12, 'z');
  Row const rows[] = {
      {"exact", kMarker, true},
      {"64 bytes with more lines", sixty_four, true},
      {"no final LF", kMarker.substr(0, 26), true},
      {"65 bytes", sixty_four + "z", false},
      {"CR LF", "WENDRAKE-WINDOWS-PREVIEW-1\r\n", false},
      {"other text", "WENDRAKE-WINDOWS-PREVIEW-2\n", false},
      {"byte-order mark", "\xEF\xBB\xBF" + kMarker, false},
      {"empty", "", false},
  };
  std::wstring const folder = scratch_ / L"owned";
  CreateDirectoryW(folder.c_str(), nullptr);
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    WriteText(folder + L"\\wendrake-install.marker", row.bytes);
    EXPECT_EQ(detail::owns_directory(folder), row.owned);
  }
  EXPECT_FALSE(detail::owns_directory(scratch_ / L"missing"));

  std::wstring const marker_folder = scratch_ / L"marker-folder";
  CreateDirectoryW(marker_folder.c_str(), nullptr);
  CreateDirectoryW((marker_folder + L"\\wendrake-install.marker").c_str(), nullptr);
  EXPECT_FALSE(detail::owns_directory(marker_folder));

  WriteText(folder + L"\\wendrake-install.marker", kMarker);
  std::wstring const link = scratch_ / L"link";
  ASSERT_TRUE(HostDirectoryLink(folder, link));
  EXPECT_FALSE(detail::owns_directory(link));
}

TEST_F(LayoutTest, OwnedVersionDirectory) {
  std::wstring const folder = VersionFolder(L"0.1.3");
  EXPECT_TRUE(detail::owned_version_directory(folder, root_, L"0.1.3"));
  EXPECT_FALSE(detail::owned_version_directory(L"Windows\\0.1.3", L"Windows", L"0.1.3"));
  EXPECT_FALSE(detail::owned_version_directory(folder, root_, L"0.1.03"));
  EXPECT_FALSE(detail::owned_version_directory(folder, root_, L"0.1.4"));
  EXPECT_FALSE(detail::owned_version_directory(folder, root_, L"v0.1.3"));

  std::wstring const nested = root_ + L"\\sub\\0.1.3";
  CreateDirectoryW((root_ + L"\\sub").c_str(), nullptr);
  CreateDirectoryW(nested.c_str(), nullptr);
  WriteText(nested + L"\\wendrake-install.marker", kMarker);
  EXPECT_FALSE(detail::owned_version_directory(nested, root_, L"0.1.3"));

  std::wstring const preview = VersionFolder(L"0.2.0-preview.1");
  EXPECT_TRUE(detail::owned_version_directory(preview, root_, L"0.2.0-preview.1"));

  // A version folder that is a link to an owned folder elsewhere.
  std::wstring const elsewhere = scratch_ / L"elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  WriteText(elsewhere + L"\\wendrake-install.marker", kMarker);
  ASSERT_TRUE(HostDirectoryLink(elsewhere, root_ + L"\\0.1.5"));
  EXPECT_FALSE(detail::owned_version_directory(root_ + L"\\0.1.5", root_, L"0.1.5"));
}

// Program Files\Wendrake itself a link: the real install root then lies below a reparse point.
TEST_F(LayoutTest, InstallRootBelowALink) {
  fs::path const root = detail::install_root();
  fs::path const wendrake = root.parent_path();
  ASSERT_EQ(GetFileAttributesW(wendrake.c_str()), INVALID_FILE_ATTRIBUTES) << "the prefix already has the folder";
  std::wstring const target = scratch_ / L"target";
  CreateDirectoryW(target.c_str(), nullptr);
  CreateDirectoryW((target + L"\\Windows").c_str(), nullptr);
  CreateDirectoryW((target + L"\\Windows\\0.1.3").c_str(), nullptr);
  WriteText(target + L"\\Windows\\0.1.3\\wendrake-install.marker", kMarker);
  ASSERT_TRUE(HostDirectoryLink(target, wendrake));
  bool const owned = detail::owned_version_directory(root / L"0.1.3", root, L"0.1.3");
  HostRemoveLink(wendrake);
  EXPECT_FALSE(owned);

  // The same folders made plainly are owned.
  ASSERT_TRUE(CreateDirectoryW(wendrake.c_str(), nullptr));
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW((root / L"0.1.3").c_str(), nullptr);
  WriteText((root / L"0.1.3\\wendrake-install.marker").native(), kMarker);
  EXPECT_TRUE(detail::owned_version_directory(root / L"0.1.3", root, L"0.1.3"));
  RemoveTree(wendrake.native());
}

TEST_F(LayoutTest, PreviousInstall) {
  EXPECT_FALSE(detail::previous_install(root_).found);

  std::wstring const folder = VersionFolder(L"0.1.2");
  std::wstring const library = folder + L"\\WendrakeIme.dll";
  RegisterInstall(folder, L"0.1.2", library);
  detail::PreviousInstall const found = detail::previous_install(root_);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.location, fs::path(folder));
  EXPECT_EQ(found.version, L"0.1.2");
  EXPECT_EQ(found.com_dll, fs::path(library));

  {
    DeniedKey denied(detail::kUninstallKey, KEY_QUERY_VALUE);
    EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "uninstall_registry_read");
  }
  for (wchar_t const* name : {L"wendrake-install.marker", L"Wendrake.exe", L"WendrakeSetup.exe"}) {
    SCOPED_TRACE(common::wide_to_utf8(name).value_or("?"));
    std::wstring const path = folder + L"\\" + name;
    MoveFileW(path.c_str(), (path + L".away").c_str());
    EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "invalid_previous_installation");
    MoveFileW((path + L".away").c_str(), path.c_str());
  }
  {
    common::RegKey entry = CreateMachineKey(detail::kUninstallKey);
    detail::registry_string(entry.get(), L"DisplayVersion", L"0.1.4");
    EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "invalid_previous_installation");
    detail::registry_string(entry.get(), L"DisplayVersion", L"0.1.2");
  }
  DeleteMachineKey(kClassKey);
  EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "invalid_previous_com");
  {
    common::RegKey server = CreateMachineKey(detail::com_key());
    detail::registry_string(server.get(), nullptr, VersionFolder(L"0.1.1") + L"\\WendrakeIme.dll");
    EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "invalid_previous_com");
  }
  common::RegKey entry = CreateMachineKey(detail::kUninstallKey);
  RegDeleteValueW(entry.get(), L"InstallLocation");
  EXPECT_EQ(Code([&] { detail::previous_install(root_); }), "registry_string");
}

TEST_F(LayoutTest, ReadPrevious) {
  std::wstring const previous = VersionFolder(L"0.1.2");
  std::wstring const current = VersionFolder(L"0.1.3");
  std::string const location = common::wide_to_utf8(previous).value();
  std::string const library = location + "\\WendrakeIme.dll";
  std::string const record = "WENDRAKE-UPGRADE-1\n0.1.2\n" + location + "\n" + library + "\n";

  WriteText(current + L"\\wendrake-upgrade.pending", record);
  detail::PreviousInstall const read = detail::read_previous(current, root_, L"wendrake-upgrade.pending");
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.version, L"0.1.2");
  EXPECT_EQ(read.location, fs::path(previous));
  EXPECT_EQ(read.com_dll, fs::path(previous + L"\\WendrakeIme.dll"));

  struct Row {
    char const* name;
    std::string bytes;
    bool accepted;
  };
  std::string const own = common::wide_to_utf8(current).value();
  CreateDirectoryW((previous + L"\\sub").c_str(), nullptr);
  WriteText(previous + L"\\sub\\WendrakeIme.dll", "x");
  Row const rows[] = {
      {"no final LF", record.substr(0, record.size() - 1), true},
      {"fifth empty line", record + "\n", false},
      {"three lines", "WENDRAKE-UPGRADE-1\n0.1.2\n" + location + "\n", false},
      {"65537 bytes", record + std::string(65537 - record.size(), 'x'), false},
      {"CR in line 2", "WENDRAKE-UPGRADE-1\n0.1.2\r\n" + location + "\n" + library + "\n", false},
      {"CR LF tag", "WENDRAKE-UPGRADE-1\r\n0.1.2\n" + location + "\n" + library + "\n", false},
      {"bad UTF-8", "WENDRAKE-UPGRADE-1\n0.1.2\n" + location + "\xC0\xAF\n" + library + "\n", false},
      {"NUL", "WENDRAKE-UPGRADE-1\n0.1.2\n" + location + "\n" + library + std::string(1, '\0') + "\n", false},
      {"other tag", "WENDRAKE-UPGRADE-2\n0.1.2\n" + location + "\n" + library + "\n", false},
      {"own folder", "WENDRAKE-UPGRADE-1\n0.1.3\n" + own + "\n" + own + "\\WendrakeIme.dll\n", false},
      {"library in a subfolder", "WENDRAKE-UPGRADE-1\n0.1.2\n" + location + "\n" + location + "\\sub\\WendrakeIme.dll\n",
       false},
      {"version of another folder", "WENDRAKE-UPGRADE-1\n0.1.4\n" + location + "\n" + library + "\n", false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    WriteText(current + L"\\wendrake-upgrade.recovered", row.bytes);
    std::string const code = Code([&] { detail::read_previous(current, root_, L"wendrake-upgrade.recovered"); });
    EXPECT_EQ(code, row.accepted ? "" : "previous_install_read");
  }

  // The record is not required to name a folder with its own uninstaller, but with its companion.
  WriteText(current + L"\\wendrake-upgrade.pending", record);
  DeleteFileW((previous + L"\\WendrakeSetup.exe").c_str());
  EXPECT_TRUE(detail::read_previous(current, root_, L"wendrake-upgrade.pending").found);
  DeleteFileW((previous + L"\\Wendrake.exe").c_str());
  EXPECT_EQ(Code([&] { detail::read_previous(current, root_, L"wendrake-upgrade.pending"); }), "previous_install_read");
  EXPECT_EQ(Code([&] { detail::read_previous(current, root_, L"wendrake-upgrade-cleanup.ready"); }),
            "previous_install_read");
}

}  // namespace
}  // namespace wendrake::testing::setup
