#include "ime/factory.h"

#include <gtest/gtest.h>
#include <msctf.h>

#include "ime/ids.h"
#include "ime/module.h"
#include "ime/text_service.h"

namespace {

using wendrake::ime::ComPtr;
using wendrake::ime::g_objects;
using wendrake::ime::g_server_locks;
using wendrake::ime::GetClassObject;

TEST(GetClassObject, HandsOutAFreshFactoryForTheTextServiceOnly) {
  EXPECT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, nullptr), E_POINTER);

  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetClassObject(wendrake::ime::kLanguageProfile, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);

  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetClassObject(wendrake::ime::kTextService, IID_ITfTextInputProcessor, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_objects.load(), 0);

  ComPtr<IClassFactory> first, second;
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, first.put_void()), S_OK);
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IUnknown, second.put_void()), S_OK);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(g_objects.load(), 2);
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_FALSE);
  first.reset();
  second.reset();
  EXPECT_EQ(g_objects.load(), 0);
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK);
}

TEST(Factory, AnswersOnlyItsOwnInterfaces) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);

  ComPtr<IUnknown> unknown;
  ASSERT_EQ(factory.query(unknown), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(factory.get()));
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_IPersist, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  ComPtr<IUnknown> outer = unknown;
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
}

TEST(Factory, ServerLocksNeverGoBelowZero) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(g_server_locks.load(), 0);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.reset();
  EXPECT_EQ(g_server_locks.load(), 2);
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_FALSE);

  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(g_server_locks.load(), 0);
  factory.reset();
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK);
}

TEST(Factory, CreatesTextServicesWithTheirInterfaceTable) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
  ComPtr<ITfTextInputProcessorEx> processor;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(ITfTextInputProcessorEx), processor.put_void()), S_OK);
  EXPECT_EQ(g_objects.load(), 2);
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_FALSE);

  auto* service = static_cast<wendrake::ime::TextService*>(processor.get());
  auto* primary = static_cast<ITfTextInputProcessorEx*>(service);
  struct Row {
    char const* name;
    IID iid;
    void* expected;
  };
  Row const rows[] = {
      {"IUnknown", __uuidof(IUnknown), primary},
      {"ITfTextInputProcessor", __uuidof(ITfTextInputProcessor), static_cast<ITfTextInputProcessor*>(primary)},
      {"ITfTextInputProcessorEx", __uuidof(ITfTextInputProcessorEx), primary},
      {"ITfKeyEventSink", __uuidof(ITfKeyEventSink), static_cast<ITfKeyEventSink*>(service)},
      {"ITfThreadMgrEventSink", __uuidof(ITfThreadMgrEventSink), static_cast<ITfThreadMgrEventSink*>(service)},
      {"ITfThreadFocusSink", __uuidof(ITfThreadFocusSink), static_cast<ITfThreadFocusSink*>(service)},
      {"ITfTextEditSink", __uuidof(ITfTextEditSink), static_cast<ITfTextEditSink*>(service)},
      {"ITfCompositionSink", __uuidof(ITfCompositionSink), static_cast<ITfCompositionSink*>(service)},
      {"ITfCompartmentEventSink", __uuidof(ITfCompartmentEventSink), static_cast<ITfCompartmentEventSink*>(service)},
      {"ITfTextLayoutSink", __uuidof(ITfTextLayoutSink), static_cast<ITfTextLayoutSink*>(service)},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    void* out = nullptr;
    ASSERT_EQ(processor->QueryInterface(row.iid, &out), S_OK);
    EXPECT_EQ(out, row.expected);
    // Every interface leads back to one identity.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(static_cast<IUnknown*>(out)->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(primary));
    static_cast<IUnknown*>(out)->Release();
  }
  for (IID const& refused : std::initializer_list<IID>{IID_IClassFactory, __uuidof(ITfEditSession), __uuidof(ITfSource),
                             __uuidof(ITfContext)}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(processor->QueryInterface(refused, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(processor->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  processor.reset();
  factory.reset();
  EXPECT_EQ(g_objects.load(), 0);
  EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK);
}

TEST(Factory, ATextServiceAskedForAnUnknownInterfaceIsGoneAtOnce) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObject(wendrake::ime::kTextService, IID_IClassFactory, factory.put_void()), S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITfTextInputProcessor, nullptr), E_POINTER);
  EXPECT_EQ(g_objects.load(), 1);
}

// The class key's name is derived from the class id (kTextServiceText): it must be the text the
// system writes for it.
TEST(ClassIdText, IsWhatStringFromGuid2Writes) {
  GUID const every = {0x01234567, 0x89ab, 0xcdef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  for (GUID const& guid : {wendrake::ime::kTextService, wendrake::ime::kLanguageProfile, every, GUID{}}) {
    wchar_t expected[39] = {};
    ASSERT_EQ(StringFromGUID2(guid, expected, 39), 39);
    EXPECT_STREQ(wendrake::ime::detail::GuidText(guid).data(), expected);
  }
}

}  // namespace
