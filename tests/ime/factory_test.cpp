#include "ime/factory.h"

#include <gtest/gtest.h>
#include <msctf.h>

#include "ime/com_ptr.h"
#include "ime/ids.h"
#include "ime/module.h"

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

}  // namespace
