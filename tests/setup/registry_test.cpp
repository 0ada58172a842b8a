// The installer's registry helpers against the prefix's machine registry, and the registration calls
// against the stand-in input-method library and the real one.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ime/ids.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;

std::wstring const kTestKey = L"Software\\WendrakeSetupTest";

bool KeyExists(std::wstring const& subkey) {
  common::RegKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteMachineKey(kTestKey);
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(RegistryTest, ReadStringIsStrict) {
  struct Row {
    char const* name;
    DWORD type;
    std::vector<wchar_t> units;  // the value's data
    bool odd_byte;               // one byte more than the units
    char const* text;            // nullptr: refused
  };
  std::vector<wchar_t> const full(16384, L'x');
  std::vector<wchar_t> largest(16384, L'x');
  largest.back() = 0;
  Row const rows[] = {
      {"terminator only", REG_SZ, {0}, false, ""},
      {"text", REG_SZ, {L'a', L'b', 0}, false, "ab"},
      {"largest", REG_SZ, largest, false, nullptr /* checked below */},
      {"odd size", REG_SZ, {L'a', 0}, true, nullptr},
      {"too large", REG_SZ, [&] { auto v = full; v.push_back(0); return v; }(), false, nullptr},
      {"expandable", REG_EXPAND_SZ, {L'a', 0}, false, nullptr},
      {"multiple", REG_MULTI_SZ, {L'a', 0, 0}, false, nullptr},
      {"embedded 0", REG_SZ, {L'a', 0, L'b', 0}, false, nullptr},
      {"no terminator", REG_SZ, {L'a', L'b'}, false, nullptr},
      {"empty", REG_SZ, {}, false, nullptr},
      {"number", REG_DWORD, {1, 0}, false, nullptr},
  };
  common::RegKey key = CreateMachineKey(kTestKey);
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    DWORD const bytes = static_cast<DWORD>(row.units.size() * sizeof(wchar_t) + (row.odd_byte ? 1 : 0));
    // Not 0 after the data: the registry adds a terminator that a caller left out when one follows.
    std::vector<unsigned char> data(bytes + 2, 'z');
    if (!row.units.empty()) memcpy(data.data(), row.units.data(), row.units.size() * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key.get(), L"value", 0, row.type, data.data(), bytes), ERROR_SUCCESS);
    if (std::string(row.name) == "largest") {
      EXPECT_EQ(detail::read_registry_string(key.get(), L"value", false), std::wstring(16383, L'x'));
    } else if (row.text) {
      EXPECT_EQ(common::wide_to_utf8(detail::read_registry_string(key.get(), L"value", false)), row.text);
    } else {
      EXPECT_EQ(Code([&] { detail::read_registry_string(key.get(), L"value", true); }), "registry_string");
    }
  }
  EXPECT_EQ(detail::read_registry_string(key.get(), L"missing", true), L"");
  EXPECT_EQ(Code([&] { detail::read_registry_string(key.get(), L"missing", false); }), "registry_string");
}

TEST_F(RegistryTest, CurrentComDll) {
  EXPECT_EQ(detail::current_com_dll(), fs::path());
  CreateMachineKey(kClassKey);
  EXPECT_EQ(detail::current_com_dll(), fs::path());
  common::RegKey server = CreateMachineKey(detail::com_key());
  EXPECT_EQ(Code([] { detail::current_com_dll(); }), "registry_string");
  detail::registry_string(server.get(), nullptr, L"C:\\x\\WendrakeIme.dll");
  EXPECT_EQ(detail::current_com_dll(), fs::path(L"C:\\x\\WendrakeIme.dll"));
}

TEST(OwnedImeDll, NameFolderAndKind) {
  ScratchFolder scratch(L"owned-ime");
  std::wstring const folder = scratch.path();
  for (wchar_t const* name : {L"WendrakeIme.dll", L"wendrakeime-2.DLL", L"WendrakeIme_b9.dll", L"WendrakeIme.x.dll",
                              L"WendrakeIme a.dll", L"WendrakeIm.dll", L"WendrakeIme.dll.bak"}) {
    WriteText(scratch / name, "x");
  }
  CreateDirectoryW((scratch / L"sub").c_str(), nullptr);
  WriteText(scratch / L"sub\\WendrakeIme.dll", "x");
  CreateDirectoryW((scratch / L"WendrakeIme-dir.dll").c_str(), nullptr);
  struct Row {
    std::wstring library;
    std::wstring folder;
    bool owned;
  };
  Row const rows[] = {
      {scratch / L"WendrakeIme.dll", folder, true},
      {scratch / L"wendrakeime-2.DLL", folder, true},
      {scratch / L"WendrakeIme_b9.dll", folder, true},
      {scratch / L"WendrakeIme.dll", [&] {
         std::wstring other = folder;
         for (wchar_t& c : other) c = c == L'\\' ? L'/' : towupper(c);
         return other;
       }(), true},
      {scratch / L"WendrakeIme.x.dll", folder, false},
      {scratch / L"WendrakeIme a.dll", folder, false},
      {scratch / L"WendrakeIm.dll", folder, false},
      {scratch / L"WendrakeIme.dll.bak", folder, false},
      {scratch / L"sub\\WendrakeIme.dll", folder, false},
      {scratch / L"WendrakeIme-dir.dll", folder, false},
      {scratch / L"WendrakeIme-missing.dll", folder, false},
      {scratch / L"WendrakeIme.dll", folder + L"\\", false},
      {L"", folder, false},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(detail::owned_ime_dll(row.library, row.folder), row.owned) << common::wide_to_utf8(row.library).value_or("?");
  }
}

TEST_F(RegistryTest, RegisterWithTheStandIn) {
  ScratchFolder scratch(L"register");
  std::wstring const library = scratch / L"WendrakeIme.dll";
  CopyInto(StandIn(L"WendrakeIme.dll"), library);

  EXPECT_TRUE(detail::register_dll(library, false));
  EXPECT_TRUE(detail::same_path(detail::current_com_dll(), library));
  EXPECT_TRUE(detail::register_dll(library, true));
  EXPECT_FALSE(KeyExists(kClassKey));
  {
    ScopedVariable failing(L"WENDRAKE_STANDIN_REGISTER_HRESULT", L"80004005");
    EXPECT_FALSE(detail::register_dll(library, false));
    EXPECT_FALSE(detail::register_dll(library, true));
  }
  {
    ScopedVariable positive(L"WENDRAKE_STANDIN_REGISTER_HRESULT", L"1");  // S_FALSE is a success
    EXPECT_TRUE(detail::register_dll(library, false));
  }

  std::wstring const bare = scratch / L"WendrakeIme-bare.dll";
  CopyInto(InstallerBin() + L"\\no_exports\\WendrakeIme.dll", bare);
  EXPECT_FALSE(detail::register_dll(bare, false));
  EXPECT_FALSE(detail::register_dll(bare, true));

  std::wstring const broken = scratch / L"WendrakeIme-broken.dll";
  WriteText(broken, "MZ but not a library");
  EXPECT_FALSE(detail::register_dll(broken, false));
  EXPECT_FALSE(detail::register_dll(scratch / L"WendrakeIme-missing.dll", false));
}

// The library's own dependencies come from its folder, never from the current folder.
TEST_F(RegistryTest, RegisterFindsDependenciesBesideTheLibraryOnly) {
  ScratchFolder scratch(L"dependency");
  std::wstring const folder = scratch / L"version";
  std::wstring const current = scratch / L"current";
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW(current.c_str(), nullptr);
  std::wstring const library = folder + L"\\WendrakeIme.dll";
  CopyInto(InstallerBin() + L"\\needs_dependency\\WendrakeIme.dll", library);
  CopyInto(InstallerBin() + L"\\dependency\\wendrake_dependency.dll", current + L"\\wendrake_dependency.dll");

  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  SetCurrentDirectoryW(current.c_str());
  bool const from_current = detail::register_dll(library, false);
  SetCurrentDirectoryW(saved);
  EXPECT_FALSE(from_current);

  CopyInto(InstallerBin() + L"\\dependency\\wendrake_dependency.dll", folder + L"\\wendrake_dependency.dll");
  EXPECT_TRUE(detail::register_dll(library, false));
}

struct Value {
  std::wstring name;
  DWORD type;
  std::vector<unsigned char> data;
  bool operator==(Value const&) const = default;
};

std::vector<Value> ReadValues(std::wstring const& subkey) {
  common::RegKey key;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put());
  std::vector<Value> values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_length = 256;
    DWORD type = 0;
    unsigned char data[4096];
    DWORD size = sizeof data;
    if (RegEnumValueW(key.get(), i, name, &name_length, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    values.push_back({std::wstring(name, name_length), type, std::vector<unsigned char>(data, data + size)});
  }
  std::sort(values.begin(), values.end(), [](Value const& a, Value const& b) { return a.name < b.name; });
  return values;
}

Value Text(std::wstring name, std::wstring const& text) {
  std::vector<unsigned char> data((text.size() + 1) * 2, 0);
  memcpy(data.data(), text.c_str(), text.size() * 2);
  return {std::move(name), REG_SZ, data};
}

TEST_F(RegistryTest, RecordUninstallWritesTheEntry) {
  fs::path const folder = L"C:\\Program Files\\Wendrake\\Windows\\0.1.3";
  detail::record_uninstall(folder, L"0.1.3");
  std::vector<Value> const first = ReadValues(detail::kUninstallKey);
  std::vector<Value> expected = {
      Text(L"DisplayIcon", L"\"C:\\Program Files\\Wendrake\\Windows\\0.1.3\\Wendrake.exe\",0"),
      Text(L"DisplayName", L"言屿"),
      Text(L"DisplayVersion", L"0.1.3"),
      Text(L"InstallLocation", L"C:\\Program Files\\Wendrake\\Windows\\0.1.3"),
      {L"NoModify", REG_DWORD, {1, 0, 0, 0}},
      {L"NoRepair", REG_DWORD, {1, 0, 0, 0}},
      Text(L"Publisher", L"言屿"),
      Text(L"UninstallString", L"\"C:\\Program Files\\Wendrake\\Windows\\0.1.3\\WendrakeSetup.exe\" --uninstall"),
  };
  EXPECT_EQ(first, expected);

  common::RegKey key = CreateMachineKey(detail::kUninstallKey);
  detail::registry_string(key.get(), L"Comments", L"someone else's");
  detail::record_uninstall(folder, L"0.1.3");
  expected.insert(expected.begin(), Text(L"Comments", L"someone else's"));
  EXPECT_EQ(ReadValues(detail::kUninstallKey), expected);
}

TEST_F(RegistryTest, RecordUninstallFailures) {
  // Wine does not check the parent's KEY_CREATE_SUB_KEY when a key is created by its path, so only an
  // existing entry can be refused.
  detail::record_uninstall(L"C:\\x\\0.1.3", L"0.1.3");
  {
    DeniedKey denied(detail::kUninstallKey, KEY_SET_VALUE);
    EXPECT_EQ(Code([] { detail::record_uninstall(L"C:\\x\\0.1.4", L"0.1.4"); }), "uninstall_registry");
  }
  // Wine checks access when a key is opened, so a handle without the right shows the writer's failure.
  common::RegKey read_only;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                          read_only.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(Code([&] { detail::registry_string(read_only.get(), L"DisplayVersion", L"0.1.4"); }), "registry_write");
}

TEST_F(RegistryTest, DeleteRegistry) {
  EXPECT_TRUE(detail::delete_registry(HKEY_LOCAL_MACHINE, detail::kUninstallKey));

  detail::record_uninstall(L"C:\\x\\0.1.3", L"0.1.3");
  CreateMachineKey(std::wstring(detail::kUninstallKey) + L"\\Sub\\Deeper");
  EXPECT_TRUE(detail::delete_registry(HKEY_LOCAL_MACHINE, detail::kUninstallKey));
  EXPECT_FALSE(KeyExists(detail::kUninstallKey));

  detail::record_uninstall(L"C:\\x\\0.1.3", L"0.1.3");
  {
    DeniedKey denied(detail::kUninstallKey, DELETE);
    EXPECT_FALSE(detail::delete_registry(HKEY_LOCAL_MACHINE, detail::kUninstallKey));
  }
  EXPECT_TRUE(KeyExists(detail::kUninstallKey));
}

// The real input-method library. Under Wine its unregistration reports E_NOTIMPL from TSF's
// RemoveLanguageProfile while still removing its keys, so the call counts as failed.
TEST_F(RegistryTest, RealInputMethodLibrary) {
  ScratchFolder scratch(L"real-ime");
  std::wstring const library = scratch / L"WendrakeIme.dll";
  CopyInto(ProgramDirectory() + L"\\..\\..\\bin\\WendrakeIme.dll", library);
  ASSERT_TRUE(detail::register_dll(library, false));
  EXPECT_TRUE(detail::same_path(detail::current_com_dll(), library));
  EXPECT_TRUE(detail::owned_ime_dll(detail::current_com_dll(), scratch.path()));
  EXPECT_FALSE(detail::register_dll(library, true));
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_EQ(detail::current_com_dll(), fs::path());
}

}  // namespace
}  // namespace wendrake::testing::setup
