// Registers the stand-in voice over CLSID_SpVoice in the run's prefix: register <full path of the dll>.
// ThreadingModel Both, since the companion's speech thread lives in the multithreaded apartment.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  wchar_t path[MAX_PATH];
  if (!GetFullPathNameW(argv[1], MAX_PATH, path, nullptr)) return 1;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{96749377-3391-11D2-9EE3-00C04F797396}\\InprocServer32",
                      0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  wchar_t const both[] = L"Both";
  bool const written =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<BYTE const*>(path),
                     static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
      RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<BYTE const*>(both), sizeof both) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written ? 0 : 1;
}
