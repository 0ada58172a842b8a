#include "ime/registration.h"

#include <gtest/gtest.h>
#include <msctf.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ime/handles.h"
#include "ime/ids.h"
#include "ime/module.h"

namespace {

using wendrake::ime::kLanguageProfile;
using wendrake::ime::kTextService;
using wendrake::ime::RegKey;

constexpr HRESULT kInjected = static_cast<HRESULT>(0x8004BEEF);
constexpr wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{56C182AF-3A31-445F-A23A-5E7A1B8A42E7}";

// What the fake TSF objects hold and every call they saw, in order.
struct TsfState {
  std::vector<std::string> calls;
  std::string failing;  // the call that returns kInjected
  bool enumerationsFail = false;
  bool processor = false, profile = false, category = false;

  HRESULT call(std::string name) {
    calls.push_back(name);
    return name == failing ? kInjected : S_OK;
  }
};
TsfState* g_tsf = nullptr;

template <typename Interface>
class FakeObject : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != __uuidof(Interface)) return E_NOINTERFACE;
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG remaining = --references_;
    if (remaining == 0) delete this;
    return remaining;
  }
  virtual ~FakeObject() = default;

 private:
  ULONG references_ = 1;
};

// An enumerator over a fixed list, as IEnumGUID and IEnumTfLanguageProfiles hand them out.
template <typename Interface, typename Item>
class FakeList final : public FakeObject<Interface> {
 public:
  explicit FakeList(std::vector<Item> items) : items_(std::move(items)) {}
  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    ULONG given = 0;
    while (given < count && next_ < items_.size()) out[given++] = items_[next_++];
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override { return E_NOTIMPL; }
  STDMETHODIMP Clone(Interface**) override { return E_NOTIMPL; }

 private:
  std::vector<Item> items_;
  size_t next_ = 0;
};
using GuidList = FakeList<IEnumGUID, GUID>;
using ProfileList = FakeList<IEnumTfLanguageProfiles, TF_LANGUAGEPROFILE>;

GUID const kOtherService = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class FakeProfiles final : public FakeObject<ITfInputProcessorProfiles> {
 public:
  STDMETHODIMP Register(REFCLSID rclsid) override {
    HRESULT result = g_tsf->call("Register");
    if (SUCCEEDED(result) && rclsid == kTextService) g_tsf->processor = true;
    return result;
  }
  STDMETHODIMP Unregister(REFCLSID rclsid) override {
    HRESULT result = g_tsf->call("Unregister");
    if (SUCCEEDED(result) && rclsid == kTextService) g_tsf->processor = g_tsf->profile = false;
    return result;
  }
  STDMETHODIMP AddLanguageProfile(REFCLSID rclsid, LANGID langid, REFGUID profile, WCHAR const* description,
                                  ULONG descriptionLength, WCHAR const* icon, ULONG iconLength, ULONG iconIndex) override {
    HRESULT result = g_tsf->call("AddLanguageProfile");
    EXPECT_EQ(rclsid, kTextService);
    EXPECT_EQ(langid, 0x0804);
    EXPECT_EQ(profile, kLanguageProfile);
    EXPECT_EQ(std::wstring(description, descriptionLength), L"言屿 Wendrake");
    EXPECT_EQ(descriptionLength, 11u);
    EXPECT_EQ(std::wstring(icon, iconLength), wendrake::ime::ModulePath());
    EXPECT_EQ(iconIndex, 0u);
    if (SUCCEEDED(result)) g_tsf->profile = true;
    return result;
  }
  STDMETHODIMP RemoveLanguageProfile(REFCLSID, LANGID, REFGUID) override {
    HRESULT result = g_tsf->call("RemoveLanguageProfile");
    if (SUCCEEDED(result)) g_tsf->profile = false;
    return result;
  }
  STDMETHODIMP EnumInputProcessorInfo(IEnumGUID** out) override {
    g_tsf->calls.push_back("EnumInputProcessorInfo");
    if (g_tsf->enumerationsFail) return E_FAIL;
    std::vector<GUID> items{kOtherService};
    if (g_tsf->processor) items.push_back(kTextService);
    *out = new GuidList(items);
    return S_OK;
  }
  STDMETHODIMP EnumLanguageProfiles(LANGID, IEnumTfLanguageProfiles** out) override {
    g_tsf->calls.push_back("EnumLanguageProfiles");
    if (g_tsf->enumerationsFail) return E_FAIL;
    TF_LANGUAGEPROFILE other{};
    other.clsid = kOtherService;
    other.guidProfile = kLanguageProfile;  // same profile GUID under another class: not ours
    std::vector<TF_LANGUAGEPROFILE> items{other};
    if (g_tsf->profile) {
      TF_LANGUAGEPROFILE ours{};
      ours.clsid = kTextService;
      ours.guidProfile = kLanguageProfile;
      items.push_back(ours);
    }
    *out = new ProfileList(items);
    return S_OK;
  }
  STDMETHODIMP GetDefaultLanguageProfile(LANGID, REFGUID, CLSID*, GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultLanguageProfile(LANGID, REFCLSID, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP ActivateLanguageProfile(REFCLSID, LANGID, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP GetActiveLanguageProfile(REFCLSID, LANGID*, GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetLanguageProfileDescription(REFCLSID, LANGID, REFGUID, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentLanguage(LANGID*) override { return E_NOTIMPL; }
  STDMETHODIMP ChangeCurrentLanguage(LANGID) override { return E_NOTIMPL; }
  STDMETHODIMP GetLanguageList(LANGID**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EnableLanguageProfile(REFCLSID, LANGID, REFGUID, WINBOOL) override { return E_NOTIMPL; }
  STDMETHODIMP IsEnabledLanguageProfile(REFCLSID, LANGID, REFGUID, WINBOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP EnableLanguageProfileByDefault(REFCLSID, LANGID, REFGUID, WINBOOL) override { return E_NOTIMPL; }
  STDMETHODIMP SubstituteKeyboardLayout(REFCLSID, LANGID, REFGUID, HKL) override { return E_NOTIMPL; }
};

class FakeCategories final : public FakeObject<ITfCategoryMgr> {
 public:
  STDMETHODIMP RegisterCategory(REFCLSID rclsid, REFGUID category, REFGUID item) override {
    HRESULT result = g_tsf->call("RegisterCategory");
    EXPECT_EQ(rclsid, kTextService);
    EXPECT_EQ(category, GUID_TFCAT_TIP_KEYBOARD);
    EXPECT_EQ(item, kTextService);
    if (SUCCEEDED(result)) g_tsf->category = true;
    return result;
  }
  STDMETHODIMP UnregisterCategory(REFCLSID, REFGUID, REFGUID) override {
    HRESULT result = g_tsf->call("UnregisterCategory");
    if (SUCCEEDED(result)) g_tsf->category = false;
    return result;
  }
  STDMETHODIMP EnumItemsInCategory(REFGUID category, IEnumGUID** out) override {
    g_tsf->calls.push_back("EnumItemsInCategory");
    EXPECT_EQ(category, GUID_TFCAT_TIP_KEYBOARD);
    if (g_tsf->enumerationsFail) return E_FAIL;
    std::vector<GUID> items{kOtherService};
    if (g_tsf->category) items.push_back(kTextService);
    *out = new GuidList(items);
    return S_OK;
  }
  STDMETHODIMP EnumCategoriesInItem(REFGUID, IEnumGUID**) override { return E_NOTIMPL; }
  STDMETHODIMP FindClosestCategory(REFGUID, GUID*, GUID const**, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP RegisterGUIDDescription(REFCLSID, REFGUID, WCHAR const*, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterGUIDDescription(REFCLSID, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP GetGUIDDescription(REFGUID, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP RegisterGUIDDWORD(REFCLSID, REFGUID, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterGUIDDWORD(REFCLSID, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP GetGUIDDWORD(REFGUID, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP RegisterGUID(REFGUID, TfGuidAtom*) override { return E_NOTIMPL; }
  STDMETHODIMP GetGUID(TfGuidAtom, GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP IsEqualTfGuidAtom(TfGuidAtom, REFGUID, WINBOOL*) override { return E_NOTIMPL; }
};

HRESULT CreateFake(REFCLSID clsid, REFIID iid, void** object) noexcept {
  *object = nullptr;
  if (clsid == CLSID_TF_InputProcessorProfiles) {
    HRESULT result = g_tsf->call("create profiles");
    if (FAILED(result)) return result;
    EXPECT_EQ(iid, IID_ITfInputProcessorProfiles);
    *object = static_cast<ITfInputProcessorProfiles*>(new FakeProfiles());
    return S_OK;
  }
  if (clsid == CLSID_TF_CategoryMgr) {
    HRESULT result = g_tsf->call("create categories");
    if (FAILED(result)) return result;
    EXPECT_EQ(iid, IID_ITfCategoryMgr);
    *object = static_cast<ITfCategoryMgr*>(new FakeCategories());
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

std::optional<std::wstring> ReadString(std::wstring const& key, wchar_t const* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                                nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

bool KeyExists(std::wstring const& key) {
  RegKey opened;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, opened.put()) == ERROR_SUCCESS;
}

class RegistrationWithFakes : public testing::Test {
 protected:
  void SetUp() override {
    g_tsf = &tsf;
    ASSERT_EQ(wendrake::ime::UnregisterServer(CreateFake), S_OK);
    tsf.calls.clear();
  }
  void TearDown() override { g_tsf = nullptr; }
  bool nothingRegistered() const {
    return !tsf.processor && !tsf.profile && !tsf.category && !KeyExists(kClassKey);
  }
  TsfState tsf;
};

using Calls = std::vector<std::string>;
Calls const kUnregisterAll = {"create profiles", "EnumInputProcessorInfo", "EnumLanguageProfiles",
                              "RemoveLanguageProfile", "Unregister", "create categories", "EnumItemsInCategory",
                              "UnregisterCategory"};

TEST_F(RegistrationWithFakes, RegistersEverythingInOrderAndUnregistersIt) {
  ASSERT_EQ(wendrake::ime::RegisterServer(CreateFake), S_OK);
  EXPECT_EQ(tsf.calls, (Calls{"create profiles", "Register", "AddLanguageProfile", "create categories",
                              "RegisterCategory"}));
  EXPECT_TRUE(tsf.processor && tsf.profile && tsf.category);
  EXPECT_EQ(ReadString(kClassKey, nullptr), L"言屿 Wendrake Text Service");
  EXPECT_EQ(ReadString(std::wstring(kClassKey) + L"\\InprocServer32", nullptr), wendrake::ime::ModulePath());
  EXPECT_EQ(ReadString(std::wstring(kClassKey) + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");

  // Registering again writes the same values again.
  ASSERT_EQ(wendrake::ime::RegisterServer(CreateFake), S_OK);

  tsf.calls.clear();
  ASSERT_EQ(wendrake::ime::UnregisterServer(CreateFake), S_OK);
  EXPECT_EQ(tsf.calls, kUnregisterAll);
  EXPECT_TRUE(nothingRegistered());
}

TEST_F(RegistrationWithFakes, UnregisteringACleanMachineTouchesNothing) {
  ASSERT_EQ(wendrake::ime::UnregisterServer(CreateFake), S_OK);
  EXPECT_EQ(tsf.calls, (Calls{"create profiles", "EnumInputProcessorInfo", "create categories", "EnumItemsInCategory"}));
}

TEST_F(RegistrationWithFakes, FailedEnumerationsStillRemoveEverything) {
  ASSERT_EQ(wendrake::ime::RegisterServer(CreateFake), S_OK);
  tsf.calls.clear();
  tsf.enumerationsFail = true;
  ASSERT_EQ(wendrake::ime::UnregisterServer(CreateFake), S_OK);
  EXPECT_EQ(tsf.calls, kUnregisterAll);
  EXPECT_TRUE(nothingRegistered());
}

TEST_F(RegistrationWithFakes, AFailingStepRollsBackAndReportsItsResult) {
  struct Case {
    char const* failing;
    Calls calls;
  };
  Case const cases[] = {
      {"create profiles", {"create profiles", "create profiles", "create categories", "EnumItemsInCategory"}},
      {"Register",
       {"create profiles", "Register", "create profiles", "EnumInputProcessorInfo", "create categories",
        "EnumItemsInCategory"}},
      {"AddLanguageProfile",
       {"create profiles", "Register", "AddLanguageProfile", "create profiles", "EnumInputProcessorInfo",
        "EnumLanguageProfiles", "Unregister", "create categories", "EnumItemsInCategory"}},
      {"create categories",
       {"create profiles", "Register", "AddLanguageProfile", "create categories", "create profiles",
        "EnumInputProcessorInfo", "EnumLanguageProfiles", "RemoveLanguageProfile", "Unregister",
        "create categories"}},
      {"RegisterCategory",
       {"create profiles", "Register", "AddLanguageProfile", "create categories", "RegisterCategory",
        "create profiles", "EnumInputProcessorInfo", "EnumLanguageProfiles", "RemoveLanguageProfile", "Unregister",
        "create categories", "EnumItemsInCategory"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.failing);
    tsf = TsfState{};
    tsf.failing = c.failing;
    // Where the rollback meets the same failure again, that failure is reported: it is the same code.
    EXPECT_EQ(wendrake::ime::RegisterServer(CreateFake), kInjected);
    EXPECT_EQ(tsf.calls, c.calls);
    EXPECT_TRUE(nothingRegistered());
  }
}

TEST_F(RegistrationWithFakes, UnregisterGoesOnAfterAFailureAndReportsTheFirst) {
  ASSERT_EQ(wendrake::ime::RegisterServer(CreateFake), S_OK);
  tsf.calls.clear();
  tsf.failing = "RemoveLanguageProfile";
  EXPECT_EQ(wendrake::ime::UnregisterServer(CreateFake), kInjected);
  EXPECT_EQ(tsf.calls, kUnregisterAll);
  EXPECT_FALSE(tsf.processor);
  EXPECT_FALSE(tsf.category);
  EXPECT_FALSE(KeyExists(kClassKey));
}

// The system's own TSF objects, through the library's exports as the installer calls them.
class RegistrationWithSystemTsf : public testing::Test {
 protected:
  void SetUp() override {
    library.reset(LoadLibraryW(L"WendrakeIme.dll"));
    ASSERT_TRUE(library);
    registerServer = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library.get(), "DllRegisterServer")));
    unregisterServer =
        reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library.get(), "DllUnregisterServer")));
    ASSERT_TRUE(registerServer && unregisterServer);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(library.get(), path, MAX_PATH);
    libraryPath.assign(path, length);
  }
  using Entry = HRESULT(__stdcall*)();
  wendrake::ime::ModuleHandle library;
  Entry registerServer = nullptr;
  Entry unregisterServer = nullptr;
  std::wstring libraryPath;
};

TEST_F(RegistrationWithSystemTsf, WritesAndRemovesTheRegistration) {
  std::wstring const tip = L"Software\\Microsoft\\CTF\\TIP\\{56C182AF-3A31-445F-A23A-5E7A1B8A42E7}";
  std::wstring const profile = tip + L"\\LanguageProfile\\0x00000804\\{BA0145B3-B55C-4B01-B73D-A76947B56D52}";

  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(ReadString(kClassKey, nullptr), L"言屿 Wendrake Text Service");
  EXPECT_EQ(ReadString(std::wstring(kClassKey) + L"\\InprocServer32", nullptr), libraryPath);
  EXPECT_EQ(ReadString(std::wstring(kClassKey) + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(ReadString(profile, L"Description"), L"言屿 Wendrake");
  EXPECT_EQ(ReadString(profile, L"IconFile"), libraryPath);

  // Wine's msctf implements neither RemoveLanguageProfile nor EnumItemsInCategory (E_NOTIMPL) and
  // refuses UnregisterCategory for an item it cannot find; Windows implements all three. The first
  // failure is reported, and everything that can go does go.
  EXPECT_EQ(unregisterServer(), E_NOTIMPL);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(tip));

  // With nothing registered, Wine still cannot enumerate the category, so the category step runs and
  // Wine's UnregisterCategory answers E_FAIL for the missing item.
  EXPECT_EQ(unregisterServer(), E_FAIL);
}

}  // namespace
