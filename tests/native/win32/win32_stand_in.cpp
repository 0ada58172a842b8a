// The stand-in's file calls over POSIX: a file handle is an open descriptor, a mapping remembers its
// file, and a view is a heap block of the file's exact size holding its bytes.
#include "windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// One heap object stands for both kinds of handle: mapping is false for a file handle and true for
// a mapping handle, and each object owns its own descriptor.
struct Object {
  int fd = -1;
  bool mapping = false;
};

Object* ObjectOf(HANDLE handle) {
  // Null and INVALID_HANDLE_VALUE both give no object, so every call below refuses them rather
  // than dereferencing them.
  return handle && handle != INVALID_HANDLE_VALUE ? static_cast<Object*>(handle) : nullptr;
}

// The reader's paths are ASCII here; anything else is not found.
bool NarrowPath(wchar_t const* path, std::string& out) {
  for (; *path; ++path) {
    // wchar_t may be signed, so values at or below zero and those past ASCII are both refused, and
    // the path counts as not found.
    if (*path <= 0 || *path >= 0x80) return false;
    out += static_cast<char>(*path);
  }
  return true;
}

}  // namespace

HANDLE CreateFileW(wchar_t const* path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  std::string narrow;
  // Only a read-only open of an existing file is supported; any other request fails the way a
  // missing file does.
  if (access != GENERIC_READ || disposition != OPEN_EXISTING || !NarrowPath(path, narrow)) return INVALID_HANDLE_VALUE;
  int const fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return new Object{fd, false};
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  Object* object = ObjectOf(file);
  struct stat status {};
  // Only a file handle can be asked for its size; a mapping handle is refused.
  if (!object || object->mapping || ::fstat(object->fd, &status) != 0) return 0;
  size->QuadPart = status.st_size;
  return 1;
}

HANDLE CreateFileMappingW(HANDLE file, void*, DWORD protection, DWORD sizeHigh, DWORD sizeLow, wchar_t const* name) {
  Object* object = ObjectOf(file);
  // Only a read-only, unnamed mapping of the whole file (both size words zero) is supported.
  if (!object || object->mapping || protection != PAGE_READONLY || sizeHigh || sizeLow || name) return nullptr;
  // The mapping gets its own duplicate descriptor, so closing the file handle first leaves the
  // mapping readable.
  int const fd = ::dup(object->fd);
  if (fd < 0) return nullptr;
  return new Object{fd, true};
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t size) {
  Object* object = ObjectOf(mapping);
  struct stat status {};
  if (!object || !object->mapping || access != FILE_MAP_READ || offsetHigh || offsetLow || size) return nullptr;
  // An empty file gives no view and the call fails.
  if (::fstat(object->fd, &status) != 0 || status.st_size <= 0) return nullptr;
  auto const length = static_cast<std::size_t>(status.st_size);
  auto* view = static_cast<char*>(std::malloc(length));
  if (!view) return nullptr;
  // pread may return fewer bytes than asked, so the loop reads until the block is full. An error,
  // or an end of file reached early (0), frees the block and fails.
  for (std::size_t done = 0; done < length;) {
    ssize_t const got = ::pread(object->fd, view + done, length - done, static_cast<off_t>(done));
    if (got <= 0) {
      std::free(view);
      return nullptr;
    }
    done += static_cast<std::size_t>(got);
  }
  return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
  // A view is the block that malloc returned, so freeing it is all that unmapping needs.
  std::free(const_cast<void*>(view));
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  Object* object = ObjectOf(handle);
  if (!object) return 0;
  ::close(object->fd);
  delete object;
  return 1;
}
