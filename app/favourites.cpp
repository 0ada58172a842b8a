/*
 * Saves a favourite as one line of JSON (a version, the original text and its English translation)
 * in a new file under the user's local app data folder, in Wendrake\Favorites. The public
 * SaveFavourite hands WriteFavourite to detail::SaveFavourite, whose writer parameter lets the
 * write step be replaced. Both folders and the file are created with security attributes built for
 * the given SID. The file is named after a fresh GUID, and a failed write deletes it again.
 */
#include "app/favourites.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "app/broker.h"
#include "app/learning.h"
#include "common/handles.h"

namespace wendrake::app {

namespace {

// Creates a folder with the user's protected DACL, or accepts an existing real directory; a file or
// a reparse point in its place would send the favourites somewhere the user did not choose.
bool EnsureFolder(std::wstring const& folder, SECURITY_ATTRIBUTES& attributes) {
  // The attributes apply only to a folder created here; an existing one keeps its own.
  if (CreateDirectoryW(folder.c_str(), &attributes)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  DWORD const found = GetFileAttributesW(folder.c_str());
  return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) && !(found & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::string FavouriteContent(std::string_view text, std::string_view translation) {
  return "{\"v\":1,\"original\":" + JsonEscape(text) + ",\"english\":" + JsonEscape(translation) + "}\n";
}

bool SaveFavourite(std::string const& text, std::string const& translation, std::wstring const& sid) {
  return detail::SaveFavourite(text, translation, sid, detail::WriteFavourite);
}

namespace detail {

// A short write counts as failure, and success also requires the data to be flushed to disk.
bool WriteFavourite(void* file, std::string_view content) {
  DWORD written = 0;
  return WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size() && FlushFileBuffers(file);
}

bool SaveFavourite(std::string const& text, std::string const& translation, std::wstring const& sid,
                   FavouriteWriter write) {
  // An empty text or translation saves nothing.
  if (text.empty() || translation.empty()) return false;
  std::wstring base;
  {
    common::CoTaskPointer<wchar_t*> known;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, known.put())) || !known) return false;
    base = std::wstring(known.get()) + L"\\Wendrake";
  }
  SECURITY_ATTRIBUTES attributes{};
  common::LocalPointer<void*> descriptor;
  if (!CurrentUserSecurityAttributes(attributes, *descriptor.put(), sid)) return false;
  std::wstring const favourites = base + L"\\Favorites";
  if (!EnsureFolder(base, attributes) || !EnsureFolder(favourites, attributes)) return false;

  GUID guid{};
  wchar_t name[40];
  // The braced GUID string is 38 characters plus its terminator, which fits the 40;
  // StringFromGUID2 returns 0 if it does not fit.
  if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, name, 40) == 0) return false;
  std::wstring const path = favourites + L"\\" + name + L".json";
  // CREATE_NEW refuses to overwrite an existing file, and share mode 0 keeps the file from being
  // opened elsewhere while it is written.
  common::FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The descriptor is needed only while the file is being created.
  descriptor.reset();
  if (!file) return false;

  bool const saved = write(file.get(), FavouriteContent(text, translation));
  // The handle is closed before DeleteFileW, since a file opened without delete sharing cannot be
  // deleted.
  file.reset();
  // No partial favourite remains.
  if (!saved) DeleteFileW(path.c_str());
  return saved;
}

}  // namespace detail

}  // namespace wendrake::app
