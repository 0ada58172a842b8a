#include "ime/registration.h"

#include <msctf.h>

#include <string>

#include "ime/handles.h"
#include "ime/ids.h"
#include "ime/module.h"
#include "ime/tsf.h"

namespace wendrake::ime {
namespace {

constexpr wchar_t kClassesKey[] = L"Software\\Classes\\CLSID";
constexpr wchar_t kServiceDescription[] = L"言屿 Wendrake Text Service";
constexpr wchar_t kProfileDescription[] = L"言屿 Wendrake";

// Joins the caller's apartment when it has one of another kind, and leaves only what it entered.
class Apartment {
 public:
  Apartment() noexcept : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  Apartment(Apartment const&) = delete;
  Apartment& operator=(Apartment const&) = delete;
  ~Apartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  // The failure that stops registration; RPC_E_CHANGED_MODE means the caller's apartment is used.
  HRESULT failure() const noexcept { return result_ == RPC_E_CHANGED_MODE || SUCCEEDED(result_) ? S_OK : result_; }

 private:
  HRESULT result_;
};

std::wstring ClassKey() { return std::wstring(kClassesKey) + L"\\" + kTextServiceText; }

HRESULT WriteString(std::wstring const& key, wchar_t const* valueName, std::wstring const& data) {
  RegKey opened;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, opened.put(), nullptr);
  if (status != ERROR_SUCCESS) return HResultFromWin32(static_cast<DWORD>(status));
  auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  status = ::RegSetValueExW(opened.get(), valueName, 0, REG_SZ, reinterpret_cast<BYTE const*>(data.c_str()), bytes);
  return HResultFromWin32(static_cast<DWORD>(status));
}

// Walks a TSF enumerator one item at a time. S_OK: an item matched; S_FALSE: enumerated to the end
// without a match; else the enumerator's failure.
template <typename Item, typename Enumerator, typename Match>
HRESULT FindItem(Enumerator* items, Match matches) {
  for (;;) {
    Item item{};
    ULONG fetched = 0;
    HRESULT result = items->Next(1, &item, &fetched);
    if (FAILED(result)) return result;
    if (result != S_OK || fetched != 1) return S_FALSE;
    if (matches(item)) return S_OK;
  }
}

HRESULT FindGuid(IEnumGUID* items, GUID const& wanted) {
  return FindItem<GUID>(items, [&](GUID const& item) { return item == wanted; });
}

HRESULT FindProfile(IEnumTfLanguageProfiles* profiles) {
  return FindItem<TF_LANGUAGEPROFILE>(profiles, [](TF_LANGUAGEPROFILE const& profile) {
    return profile.clsid == kTextService && profile.guidProfile == kLanguageProfile;
  });
}

// Keeps the first failure of a sequence that goes on after failures.
class FirstFailure {
 public:
  void note(HRESULT result) noexcept {
    if (FAILED(result) && SUCCEEDED(first_)) first_ = result;
  }
  HRESULT result() const noexcept { return first_; }

 private:
  HRESULT first_ = S_OK;
};

void UnregisterProfiles(TsfObjectFactory create, FirstFailure& failures) {
  ComPtr<ITfInputProcessorProfiles> profiles;
  HRESULT result = create(CLSID_TF_InputProcessorProfiles, IID_ITfInputProcessorProfiles, profiles.put_void());
  if (FAILED(result) || !profiles) {
    failures.note(FAILED(result) ? result : E_NOINTERFACE);
    return;
  }

  ComPtr<IEnumGUID> processors;
  HRESULT found = profiles->EnumInputProcessorInfo(processors.put());
  if (SUCCEEDED(found)) found = processors ? FindGuid(processors.get(), kTextService) : E_POINTER;
  if (found == S_FALSE) return;  // nothing of ours is registered with TSF

  ComPtr<IEnumTfLanguageProfiles> languageProfiles;
  found = profiles->EnumLanguageProfiles(kProfileLanguage, languageProfiles.put());
  if (SUCCEEDED(found)) found = languageProfiles ? FindProfile(languageProfiles.get()) : E_POINTER;
  if (found != S_FALSE) failures.note(profiles->RemoveLanguageProfile(kTextService, kProfileLanguage, kLanguageProfile));

  failures.note(profiles->Unregister(kTextService));
}

void UnregisterCategory(TsfObjectFactory create, FirstFailure& failures) {
  ComPtr<ITfCategoryMgr> categories;
  HRESULT result = create(CLSID_TF_CategoryMgr, IID_ITfCategoryMgr, categories.put_void());
  if (FAILED(result) || !categories) {
    failures.note(FAILED(result) ? result : E_NOINTERFACE);
    return;
  }
  ComPtr<IEnumGUID> items;
  HRESULT found = categories->EnumItemsInCategory(GUID_TFCAT_TIP_KEYBOARD, items.put());
  if (SUCCEEDED(found)) found = items ? FindGuid(items.get(), kTextService) : E_POINTER;
  if (found != S_FALSE) failures.note(categories->UnregisterCategory(kTextService, GUID_TFCAT_TIP_KEYBOARD, kTextService));
}

void DeleteClassKey(FirstFailure& failures) {
  // RegDeleteTreeW needs these rights on the parent key; KEY_WRITE alone is refused.
  RegKey classes;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassesKey, 0,
                                   DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                                   classes.put());
  if (status == ERROR_FILE_NOT_FOUND) return;
  if (status != ERROR_SUCCESS) {
    failures.note(HResultFromWin32(static_cast<DWORD>(status)));
    return;
  }
  status = ::RegDeleteTreeW(classes.get(), kTextServiceText);
  if (status != ERROR_FILE_NOT_FOUND) failures.note(HResultFromWin32(static_cast<DWORD>(status)));
}

// Steps of registration after the apartment is entered; the first failure stops them.
HRESULT RegisterSteps(TsfObjectFactory create, std::wstring const& libraryPath) {
  std::wstring const classKey = ClassKey();
  std::wstring const serverKey = classKey + L"\\InprocServer32";
  HRESULT result = WriteString(classKey, nullptr, kServiceDescription);
  if (FAILED(result)) return result;
  if (FAILED(result = WriteString(serverKey, nullptr, libraryPath))) return result;
  if (FAILED(result = WriteString(serverKey, L"ThreadingModel", L"Apartment"))) return result;

  ComPtr<ITfInputProcessorProfiles> profiles;
  result = create(CLSID_TF_InputProcessorProfiles, IID_ITfInputProcessorProfiles, profiles.put_void());
  if (FAILED(result)) return result;
  if (!profiles) return E_NOINTERFACE;
  if (FAILED(result = profiles->Register(kTextService))) return result;
  result = profiles->AddLanguageProfile(kTextService, kProfileLanguage, kLanguageProfile, kProfileDescription,
                                        static_cast<ULONG>(std::wstring_view(kProfileDescription).size()),
                                        libraryPath.c_str(), static_cast<ULONG>(libraryPath.size()), 0);
  if (FAILED(result)) return result;

  ComPtr<ITfCategoryMgr> categories;
  result = create(CLSID_TF_CategoryMgr, IID_ITfCategoryMgr, categories.put_void());
  if (FAILED(result)) return result;
  if (!categories) return E_NOINTERFACE;
  result = categories->RegisterCategory(kTextService, GUID_TFCAT_TIP_KEYBOARD, kTextService);
  return FAILED(result) ? result : S_OK;
}

}  // namespace

HRESULT CreateTsfObject(REFCLSID clsid, REFIID iid, void** object) noexcept {
  return ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
}

HRESULT RegisterServer(TsfObjectFactory create) noexcept {
  std::wstring libraryPath;
  try {
    libraryPath = ModulePath();
  } catch (...) {
    return E_FAIL;
  }
  if (libraryPath.empty()) return E_FAIL;

  Apartment apartment;
  if (FAILED(apartment.failure())) return apartment.failure();

  HRESULT result;
  try {
    result = RegisterSteps(create, libraryPath);
  } catch (...) {
    UnregisterServer(create);
    return E_FAIL;
  }
  if (SUCCEEDED(result)) return S_OK;
  HRESULT rollback = UnregisterServer(create);
  return FAILED(rollback) ? rollback : result;
}

HRESULT UnregisterServer(TsfObjectFactory create) noexcept {
  Apartment apartment;
  if (FAILED(apartment.failure())) return apartment.failure();
  FirstFailure failures;
  try {
    UnregisterProfiles(create, failures);
    UnregisterCategory(create, failures);
    DeleteClassKey(failures);
  } catch (...) {
    failures.note(E_FAIL);
  }
  return failures.result();
}

}  // namespace wendrake::ime
