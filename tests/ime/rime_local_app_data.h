#pragma once

// Points the user's local application data folder at another folder for the Rime tests: the value
// that SHGetKnownFolderPath reads, so programs started meanwhile find it there too.

#include <windows.h>

#include <string>

namespace wendrake::testing {

constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kLocalAppData[] = L"Local AppData";

// Points the user's local application data folder at `folder` while it lives.
class LocalAppDataAt {
 public:
  explicit LocalAppDataAt(const std::wstring& folder)
  {
    wchar_t old[MAX_PATH * 4] = {};
    DWORD size = sizeof old;
    DWORD type = 0;
    had_ = RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                        RRF_NOEXPAND, &type, old, &size) == ERROR_SUCCESS;
    if (had_) {
      old_ = old;
      type_ = type;
    }
    Set(folder, REG_SZ);
  }
  ~LocalAppDataAt()
  {
    if (had_) {
      Set(old_, type_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData);
    }
  }

 private:
  static void Set(const std::wstring& value, DWORD type)
  {
    RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, type, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  bool had_ = false;
  std::wstring old_;
  DWORD type_ = REG_SZ;
};

}  // namespace wendrake::testing
