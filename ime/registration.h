#pragma once

#include <windows.h>

namespace wendrake::ime {

// How registration reaches the system's TSF objects (the profile and category managers). The default
// creates them in-process through COM; tests hand in recording objects.
using TsfObjectFactory = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
HRESULT CreateTsfObject(REFCLSID clsid, REFIID iid, void** object) noexcept;

// Writes the COM class keys and registers the input processor, its Chinese (PRC) profile and its
// keyboard category. A failure rolls everything back through UnregisterServer.
HRESULT RegisterServer(TsfObjectFactory create = CreateTsfObject) noexcept;

// Removes whatever of the registration exists; absent items are no failure.
HRESULT UnregisterServer(TsfObjectFactory create = CreateTsfObject) noexcept;

}  // namespace wendrake::ime
