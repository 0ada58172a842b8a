// The TSF stand-in as the installed-system prefix has it registered: what it adds to Wine's profile and
// category managers works on the state that Wine's own calls write, with services of the test's own.
#include <windows.h>
#include <msctf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/handles.h"

namespace {

using wendrake::common::RegKey;
using wendrake::common::ComPtr;

// The four GUIDs differ only in their last byte. SetUp registers both services and adds kProfile
// to each, and adds kOtherProfile to kService only, so a removal can be checked against a sibling
// profile and a sibling service.
GUID const kService = {0x7e57a001, 0x51a4, 0x4d2e, {0x9b, 0x10, 0x5a, 0x70, 0x00, 0x00, 0x00, 0x01}};
GUID const kOtherService = {0x7e57a001, 0x51a4, 0x4d2e, {0x9b, 0x10, 0x5a, 0x70, 0x00, 0x00, 0x00, 0x02}};
GUID const kProfile = {0x7e57a001, 0x51a4, 0x4d2e, {0x9b, 0x10, 0x5a, 0x70, 0x00, 0x00, 0x00, 0x03}};
GUID const kOtherProfile = {0x7e57a001, 0x51a4, 0x4d2e, {0x9b, 0x10, 0x5a, 0x70, 0x00, 0x00, 0x00, 0x04}};
// Every profile the fixture adds uses this LANGID. ProfileKey hard-codes the same value as an
// eight-digit hex key segment, so changing one means changing the other.
constexpr LANGID kChinese = 0x0804;

// StringFromGUID2 writes the braced form, which is 38 characters plus the terminator; that is why
// the buffer holds 39. The same form names the registry keys that ProfileKey builds.
std::wstring Text(GUID const& guid) {
  wchar_t text[39] = {};
  StringFromGUID2(guid, text, 39);
  return text;
}

bool KeyExists(HKEY root, std::wstring const& path) {
  RegKey key;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Relative path of one profile of one service. The tests look it up under HKEY_LOCAL_MACHINE for
// the registration and under HKEY_CURRENT_USER for the user's enable state.
std::wstring ProfileKey(GUID const& service, GUID const& profile) {
  return L"Software\\Microsoft\\CTF\\TIP\\" + Text(service) + L"\\LanguageProfile\\0x00000804\\" + Text(profile);
}

// Takes one GUID at a time until Next stops returning S_OK with exactly one item, so an empty
// enumerator gives an empty vector.
std::vector<GUID> Drain(IEnumGUID* items) {
  std::vector<GUID> all;
  GUID item;
  ULONG fetched = 0;
  while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) all.push_back(item);
  return all;
}

// Only profiles enumerated for kChinese are searched, and both CLSID and profile GUID must match.
// A failed call or a null enumerator counts as absent.
bool HasProfile(ITfInputProcessorProfiles* profiles, GUID const& service, GUID const& profile) {
  ComPtr<IEnumTfLanguageProfiles> list;
  if (FAILED(profiles->EnumLanguageProfiles(kChinese, list.put())) || !list) return false;
  TF_LANGUAGEPROFILE item;
  ULONG fetched = 0;
  while (list->Next(1, &item, &fetched) == S_OK && fetched == 1) {
    if (item.clsid == service && item.guidProfile == profile) return true;
  }
  return false;
}

class TsfStandIn : public testing::Test {
 protected:
  void SetUp() override {
    // Only S_OK is accepted, not S_FALSE, so a thread that already has COM initialized fails the
    // test.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TF_InputProcessorProfiles, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ITfInputProcessorProfiles, profiles_.put_void()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TF_CategoryMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ITfCategoryMgr,
                               categories_.put_void()),
              S_OK);
    // Both services get the same profile GUID, so removing it from one service can be checked not
    // to touch the other.
    for (GUID const& service : {kService, kOtherService}) {
      ASSERT_EQ(profiles_->Register(service), S_OK);
      ASSERT_EQ(profiles_->AddLanguageProfile(service, kChinese, kProfile, L"test", 4, L"C:\\test.dll", 11, 0), S_OK);
    }
    ASSERT_EQ(profiles_->AddLanguageProfile(kService, kChinese, kOtherProfile, L"other", 5, L"C:\\test.dll", 11, 0), S_OK);
  }
  void TearDown() override {
    // The prefix lives for the whole run: leave no service of the test behind.
    if (profiles_) {
      profiles_->Unregister(kService);
      profiles_->Unregister(kOtherService);
    }
    // Both interfaces are released before CoUninitialize, so no COM pointer outlives the
    // apartment.
    profiles_.reset();
    categories_.reset();
    CoUninitialize();
  }

  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. A failed call yields an empty list, so every count then reads zero.
  std::vector<GUID> Items(GUID const& category) {
    ComPtr<IEnumGUID> items;
    EXPECT_EQ(categories_->EnumItemsInCategory(category, items.put()), S_OK);
    return items ? Drain(items.get()) : std::vector<GUID>{};
  }

  ComPtr<ITfInputProcessorProfiles> profiles_;
  ComPtr<ITfCategoryMgr> categories_;
};

TEST_F(TsfStandIn, RemovesOneLanguageProfileAndKeepsTheRest) {
  ASSERT_TRUE(HasProfile(profiles_.get(), kService, kProfile));
  ASSERT_TRUE(KeyExists(HKEY_CURRENT_USER, ProfileKey(kService, kProfile)));

  EXPECT_EQ(profiles_->RemoveLanguageProfile(kService, kChinese, kProfile), S_OK);
  EXPECT_FALSE(HasProfile(profiles_.get(), kService, kProfile));
  // The machine-wide registration of the removed profile must be gone as well as its enumeration
  // entry.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ProfileKey(kService, kProfile)));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ProfileKey(kService, kProfile))) << "the user's enable state stayed";
  // The service's other profile, the same profile of another service and the service itself stay.
  // (Read from the keys: Wine's EnumLanguageProfiles pairs the second service with the first one's
  // second profile when one service has two.)
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfileKey(kService, kOtherProfile)));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfileKey(kOtherService, kProfile)));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, ProfileKey(kOtherService, kProfile)));
  // The service itself stays registered: its CLSID is still enumerated after its profile is
  // removed.
  ComPtr<IEnumGUID> services;
  ASSERT_EQ(profiles_->EnumInputProcessorInfo(services.put()), S_OK);
  std::vector<GUID> const registered = Drain(services.get());
  EXPECT_NE(std::find(registered.begin(), registered.end(), kService), registered.end());

  // Removing what is gone is no failure, as Wine's Unregister of an absent service is none.
  EXPECT_EQ(profiles_->RemoveLanguageProfile(kService, kChinese, kProfile), S_OK);
  // A language for which the fixture added no profile also returns S_OK.
  EXPECT_EQ(profiles_->RemoveLanguageProfile(kService, 0x0409, kProfile), S_OK);
}

TEST_F(TsfStandIn, ListsTheItemsOfOneCategoryOverEveryService) {
  // Each service registers its own CLSID as a keyboard item, and kOtherService also adds kProfile
  // as a speech item, so each category has items from a different set of services.
  ASSERT_EQ(categories_->RegisterCategory(kService, GUID_TFCAT_TIP_KEYBOARD, kService), S_OK);
  ASSERT_EQ(categories_->RegisterCategory(kOtherService, GUID_TFCAT_TIP_KEYBOARD, kOtherService), S_OK);
  ASSERT_EQ(categories_->RegisterCategory(kOtherService, GUID_TFCAT_TIP_SPEECH, kProfile), S_OK);

  // Counts rather than finds, so an item listed twice shows up as 2 and fails the checks that
  // expect 1.
  auto listed = [](std::vector<GUID> const& items, GUID const& item) {
    return std::count(items.begin(), items.end(), item);
  };
  std::vector<GUID> keyboard = Items(GUID_TFCAT_TIP_KEYBOARD);
  EXPECT_EQ(listed(keyboard, kService), 1);
  EXPECT_EQ(listed(keyboard, kOtherService), 1);
  EXPECT_EQ(listed(keyboard, kProfile), 0) << "an item of another category";
  std::vector<GUID> const speech = Items(GUID_TFCAT_TIP_SPEECH);
  EXPECT_EQ(listed(speech, kProfile), 1);
  EXPECT_EQ(listed(speech, kService), 0);

  // What Wine's own calls remove is gone from the list.
  ASSERT_EQ(categories_->UnregisterCategory(kService, GUID_TFCAT_TIP_KEYBOARD, kService), S_OK);
  keyboard = Items(GUID_TFCAT_TIP_KEYBOARD);
  EXPECT_EQ(listed(keyboard, kService), 0);
  EXPECT_EQ(listed(keyboard, kOtherService), 1);
  // Unregistering a whole service also drops its category items, and does so in both categories.
  ASSERT_EQ(profiles_->Unregister(kOtherService), S_OK);
  EXPECT_EQ(listed(Items(GUID_TFCAT_TIP_KEYBOARD), kOtherService), 0);
  EXPECT_EQ(listed(Items(GUID_TFCAT_TIP_SPEECH), kProfile), 0);
}

}  // namespace
