// A stand-in for Wine's TSF profile and category managers, registered over CLSID_TF_InputProcessorProfiles
// and CLSID_TF_CategoryMgr in the installed-system prefix (regsvr32 of this library). Wine's msctf answers
// RemoveLanguageProfile and EnumItemsInCategory with E_NOTIMPL, so a text service's DllUnregisterServer
// fails there and the uninstall stops. Each object here wraps Wine's own, made by msctf.dll's class
// factory, and forwards every call but those two, which work on the very keys Wine's msctf keeps:
//   HKLM\Software\Microsoft\CTF\TIP\{service}\LanguageProfile\0x<langid, 8 hex digits>\{profile}
//     (and the same path under HKCU, where Wine keeps the user's Enable value)
//   HKLM\Software\Microsoft\CTF\TIP\{service}\Category\Category\{category}\{item}
// so the registration at install, the typing applications and the uninstall all see one state.
#include <windows.h>
#include <objbase.h>
#include <msctf.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/com_ptr.h"
#include "common/handles.h"
#include "tests/support/standin_factory.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using wendrake::common::RegKey;
using wendrake::common::ComPtr;

constexpr wchar_t kTipKey[] = L"Software\\Microsoft\\CTF\\TIP";

std::wstring GuidText(GUID const& guid) {
  wchar_t text[39] = {};
  StringFromGUID2(guid, text, 39);
  return text;
}

HRESULT FromStatus(LSTATUS status) { return HRESULT_FROM_WIN32(static_cast<DWORD>(status)); }

// Names of the subkeys of root\path; none when the key is absent.
std::vector<std::wstring> Subkeys(HKEY root, std::wstring const& path) {
  std::vector<std::wstring> names;
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, key.put()) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Wine's own class object: msctf.dll of system32 stays loaded for the process, since the objects it
// made may outlive any count kept here.
HRESULT WineClassObject(REFCLSID clsid, IClassFactory** factory) {
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  static GetClassObject const entry = []() -> GetClassObject {
    wchar_t const name[] = L"\\msctf.dll";
    wchar_t path[MAX_PATH];
    UINT const length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length + std::size(name) > MAX_PATH) return nullptr;
    std::copy(std::begin(name), std::end(name), path + length);
    HMODULE const msctf = LoadLibraryW(path);
    return msctf ? reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(msctf, "DllGetClassObject")))
                 : nullptr;
  }();
  if (!entry) return CO_E_DLLNOTFOUND;
  return entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

// Answers IUnknown and the wrapped interface itself; any other interface is Wine's object's own (no
// caller here compares those for identity).
template <typename Interface>
class Forwarder : public Interface {
 public:
  explicit Forwarder(ComPtr<Interface> wine) : wine_(std::move(wine)) {}
  virtual ~Forwarder() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return wine_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG const left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComPtr<Interface> wine_;

 private:
  std::atomic<ULONG> references_{1};
};

// A fixed list of GUIDs, as EnumItemsInCategory hands it out.
class GuidList final : public IEnumGUID {
 public:
  explicit GuidList(std::vector<GUID> items) : items_(std::move(items)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IEnumGUID) return E_NOINTERFACE;
    *object = static_cast<IEnumGUID*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG const left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, GUID* items, ULONG* fetched) override {
    if (!items || (!fetched && count != 1)) return E_INVALIDARG;
    ULONG given = 0;
    while (given < count && next_ < items_.size()) items[given++] = items_[next_++];
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  // No caller here skips, restarts or copies the list.
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumGUID**) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> references_{1};
  std::vector<GUID> items_;
  size_t next_ = 0;
};

class Profiles final : public Forwarder<ITfInputProcessorProfiles> {
 public:
  using Forwarder::Forwarder;

  // Removes the profile's key under the machine's and the user's TIP keys; an absent profile is no
  // failure, as Wine's Unregister of an absent service is none.
  HRESULT STDMETHODCALLTYPE RemoveLanguageProfile(REFCLSID service, LANGID language, REFGUID profile) override {
    wchar_t languageText[16];
    std::swprintf(languageText, 16, L"0x%08x", static_cast<unsigned>(language));
    try {
      std::wstring const path = std::wstring(kTipKey) + L"\\" + GuidText(service) + L"\\LanguageProfile\\" +
                                languageText + L"\\" + GuidText(profile);
      for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        LSTATUS const status = RegDeleteTreeW(root, path.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
      }
    } catch (std::bad_alloc const&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Register(REFCLSID service) override { return wine_->Register(service); }
  HRESULT STDMETHODCALLTYPE Unregister(REFCLSID service) override { return wine_->Unregister(service); }
  HRESULT STDMETHODCALLTYPE AddLanguageProfile(REFCLSID service, LANGID language, REFGUID profile, WCHAR const* description,
                                               ULONG descriptionLength, WCHAR const* iconFile, ULONG iconFileLength,
                                               ULONG iconIndex) override {
    return wine_->AddLanguageProfile(service, language, profile, description, descriptionLength, iconFile, iconFileLength,
                                     iconIndex);
  }
  HRESULT STDMETHODCALLTYPE EnumInputProcessorInfo(IEnumGUID** items) override {
    return wine_->EnumInputProcessorInfo(items);
  }
  HRESULT STDMETHODCALLTYPE GetDefaultLanguageProfile(LANGID language, REFGUID category, CLSID* service,
                                                      GUID* profile) override {
    return wine_->GetDefaultLanguageProfile(language, category, service, profile);
  }
  HRESULT STDMETHODCALLTYPE SetDefaultLanguageProfile(LANGID language, REFCLSID service, REFGUID profile) override {
    return wine_->SetDefaultLanguageProfile(language, service, profile);
  }
  HRESULT STDMETHODCALLTYPE ActivateLanguageProfile(REFCLSID service, LANGID language, REFGUID profile) override {
    return wine_->ActivateLanguageProfile(service, language, profile);
  }
  HRESULT STDMETHODCALLTYPE GetActiveLanguageProfile(REFCLSID service, LANGID* language, GUID* profile) override {
    return wine_->GetActiveLanguageProfile(service, language, profile);
  }
  HRESULT STDMETHODCALLTYPE GetLanguageProfileDescription(REFCLSID service, LANGID language, REFGUID profile,
                                                          BSTR* description) override {
    return wine_->GetLanguageProfileDescription(service, language, profile, description);
  }
  HRESULT STDMETHODCALLTYPE GetCurrentLanguage(LANGID* language) override { return wine_->GetCurrentLanguage(language); }
  HRESULT STDMETHODCALLTYPE ChangeCurrentLanguage(LANGID language) override {
    return wine_->ChangeCurrentLanguage(language);
  }
  HRESULT STDMETHODCALLTYPE GetLanguageList(LANGID** languages, ULONG* count) override {
    return wine_->GetLanguageList(languages, count);
  }
  HRESULT STDMETHODCALLTYPE EnumLanguageProfiles(LANGID language, IEnumTfLanguageProfiles** profiles) override {
    return wine_->EnumLanguageProfiles(language, profiles);
  }
  HRESULT STDMETHODCALLTYPE EnableLanguageProfile(REFCLSID service, LANGID language, REFGUID profile,
                                                  WINBOOL enable) override {
    return wine_->EnableLanguageProfile(service, language, profile, enable);
  }
  HRESULT STDMETHODCALLTYPE IsEnabledLanguageProfile(REFCLSID service, LANGID language, REFGUID profile,
                                                     WINBOOL* enabled) override {
    return wine_->IsEnabledLanguageProfile(service, language, profile, enabled);
  }
  HRESULT STDMETHODCALLTYPE EnableLanguageProfileByDefault(REFCLSID service, LANGID language, REFGUID profile,
                                                           WINBOOL enable) override {
    return wine_->EnableLanguageProfileByDefault(service, language, profile, enable);
  }
  HRESULT STDMETHODCALLTYPE SubstituteKeyboardLayout(REFCLSID service, LANGID language, REFGUID profile,
                                                     HKL layout) override {
    return wine_->SubstituteKeyboardLayout(service, language, profile, layout);
  }
};

class Categories final : public Forwarder<ITfCategoryMgr> {
 public:
  using Forwarder::Forwarder;

  // The items of every registered service filed under the category, in the registry's order.
  HRESULT STDMETHODCALLTYPE EnumItemsInCategory(REFGUID category, IEnumGUID** items) override {
    if (!items) return E_INVALIDARG;
    *items = nullptr;
    std::vector<GUID> found;
    try {
      for (std::wstring const& service : Subkeys(HKEY_LOCAL_MACHINE, kTipKey)) {
        std::wstring const path = std::wstring(kTipKey) + L"\\" + service + L"\\Category\\Category\\" + GuidText(category);
        for (std::wstring const& item : Subkeys(HKEY_LOCAL_MACHINE, path)) {
          GUID guid;
          if (SUCCEEDED(CLSIDFromString(item.c_str(), &guid))) found.push_back(guid);
        }
      }
    } catch (std::bad_alloc const&) {
      return E_OUTOFMEMORY;
    }
    *items = new (std::nothrow) GuidList(std::move(found));
    return *items ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE RegisterCategory(REFCLSID service, REFGUID category, REFGUID item) override {
    return wine_->RegisterCategory(service, category, item);
  }
  HRESULT STDMETHODCALLTYPE UnregisterCategory(REFCLSID service, REFGUID category, REFGUID item) override {
    return wine_->UnregisterCategory(service, category, item);
  }
  HRESULT STDMETHODCALLTYPE EnumCategoriesInItem(REFGUID item, IEnumGUID** categories) override {
    return wine_->EnumCategoriesInItem(item, categories);
  }
  HRESULT STDMETHODCALLTYPE FindClosestCategory(REFGUID item, GUID* category, GUID const** list, ULONG count) override {
    return wine_->FindClosestCategory(item, category, list, count);
  }
  HRESULT STDMETHODCALLTYPE RegisterGUIDDescription(REFCLSID service, REFGUID guid, WCHAR const* description,
                                                    ULONG length) override {
    return wine_->RegisterGUIDDescription(service, guid, description, length);
  }
  HRESULT STDMETHODCALLTYPE UnregisterGUIDDescription(REFCLSID service, REFGUID guid) override {
    return wine_->UnregisterGUIDDescription(service, guid);
  }
  HRESULT STDMETHODCALLTYPE GetGUIDDescription(REFGUID guid, BSTR* description) override {
    return wine_->GetGUIDDescription(guid, description);
  }
  HRESULT STDMETHODCALLTYPE RegisterGUIDDWORD(REFCLSID service, REFGUID guid, DWORD value) override {
    return wine_->RegisterGUIDDWORD(service, guid, value);
  }
  HRESULT STDMETHODCALLTYPE UnregisterGUIDDWORD(REFCLSID service, REFGUID guid) override {
    return wine_->UnregisterGUIDDWORD(service, guid);
  }
  HRESULT STDMETHODCALLTYPE GetGUIDDWORD(REFGUID guid, DWORD* value) override { return wine_->GetGUIDDWORD(guid, value); }
  HRESULT STDMETHODCALLTYPE RegisterGUID(REFGUID guid, TfGuidAtom* atom) override { return wine_->RegisterGUID(guid, atom); }
  HRESULT STDMETHODCALLTYPE GetGUID(TfGuidAtom atom, GUID* guid) override { return wine_->GetGUID(atom, guid); }
  HRESULT STDMETHODCALLTYPE IsEqualTfGuidAtom(TfGuidAtom atom, REFGUID guid, WINBOOL* equal) override {
    return wine_->IsEqualTfGuidAtom(atom, guid, equal);
  }
};

// Each instance wraps a fresh one of Wine's.
template <typename Wrapper, typename Interface>
HRESULT CreateWrapped(CLSID const& clsid, REFIID iid, void** object) {
  ComPtr<IClassFactory> wineFactory;
  HRESULT result = WineClassObject(clsid, wineFactory.put());
  if (FAILED(result)) return result;
  ComPtr<Interface> wine;
  result = wineFactory->CreateInstance(nullptr, __uuidof(Interface), wine.put_void());
  if (FAILED(result)) return result;
  return wendrake::testing::HandOut(new (std::nothrow) Wrapper(std::move(wine)), iid, object);
}

wendrake::testing::StandInFactory g_profiles{[](REFIID iid, void** object) {
  return CreateWrapped<Profiles, ITfInputProcessorProfiles>(CLSID_TF_InputProcessorProfiles, iid, object);
}};
wendrake::testing::StandInFactory g_categories{[](REFIID iid, void** object) {
  return CreateWrapped<Categories, ITfCategoryMgr>(CLSID_TF_CategoryMgr, iid, object);
}};

HRESULT WriteString(std::wstring const& path, wchar_t const* name, std::wstring const& data) {
  RegKey key;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return FromStatus(status);
  status = RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<BYTE const*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  return FromStatus(status);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid == CLSID_TF_InputProcessorProfiles) return g_profiles.QueryInterface(iid, object);
  if (clsid == CLSID_TF_CategoryMgr) return g_categories.QueryInterface(iid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The objects forward to Wine's msctf, which stays loaded too.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }

// Points both classes at this library, with the threading model of Wine's own registration.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
  wchar_t path[MAX_PATH];
  DWORD const length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return E_FAIL;
  try {
    for (CLSID const& clsid : {CLSID_TF_InputProcessorProfiles, CLSID_TF_CategoryMgr}) {
      std::wstring const server = L"Software\\Classes\\CLSID\\" + GuidText(clsid) + L"\\InprocServer32";
      HRESULT result = WriteString(server, nullptr, std::wstring(path, length));
      if (SUCCEEDED(result)) result = WriteString(server, L"ThreadingModel", L"Apartment");
      if (FAILED(result)) return result;
    }
  } catch (std::bad_alloc const&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
