#pragma once

// A glossary file of given bytes in the temporary folder, deleted again when
// the test is done.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ime/handles.h"

namespace wendrake::test {

class GlossaryFile {
 public:
  explicit GlossaryFile(std::string_view bytes) {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH, folder) != 0 && GetTempFileNameW(folder, L"gls", 0, name) != 0) {
      path_ = name;
      write(bytes);
    }
  }
  ~GlossaryFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  GlossaryFile(GlossaryFile const&) = delete;
  GlossaryFile& operator=(GlossaryFile const&) = delete;

  std::wstring const& path() const { return path_; }

  // Appends `fill` bytes until the file holds `size` bytes.
  bool extend(uint64_t size, char fill) {
    ime::FileHandle const file(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER current{};
    bool ok = GetFileSizeEx(file.get(), &current) && SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END);
    std::string const chunk(1 << 20, fill);
    uint64_t remaining = ok && size > static_cast<uint64_t>(current.QuadPart) ? size - current.QuadPart : 0;
    while (ok && remaining > 0) {
      DWORD const part = static_cast<DWORD>(remaining < chunk.size() ? remaining : chunk.size());
      DWORD written = 0;
      ok = WriteFile(file.get(), chunk.data(), part, &written, nullptr) && written == part;
      remaining -= part;
    }
    return ok;
  }

  // Sets the file's length to `size` without writing: the file system leaves the rest sparse.
  bool resize(uint64_t size) {
    ime::FileHandle const file(
        CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    return file && SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
  }

 private:
  void write(std::string_view bytes) {
    ime::FileHandle const file(
        CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file && !bytes.empty()) {
      WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
  }

  std::wstring path_;
};

}  // namespace wendrake::test
