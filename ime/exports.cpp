// The library's entry points: DllMain and the four exports named in WendrakeIme.def.
#include <windows.h>

#include "ime/factory.h"
#include "ime/module.h"
#include "ime/registration.h"

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wendrake::ime::g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() { return wendrake::ime::CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return wendrake::ime::GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return wendrake::ime::RegisterServer(); }

STDAPI DllUnregisterServer() { return wendrake::ime::UnregisterServer(); }

}  // extern "C"
