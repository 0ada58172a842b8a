// Favourites: the round's Chinese text and its translation, one small JSON file each in
// %LOCALAPPDATA%\Wendrake\Favorites, readable by the user and SYSTEM only.
#pragma once

#include <string>
#include <string_view>

namespace wendrake::app {

constexpr wchar_t kFavouriteSaved[] = L"已收藏到本机。";
constexpr wchar_t kFavouriteFailed[] = L"无法保存收藏，请检查本机权限。";

// The file's bytes: {"v":1,"original":<text>,"english":<translation>} and one LF, both strings
// escaped by JsonEscape.
std::string FavouriteContent(std::string_view text, std::string_view translation);

// Saves one favourite for the user `sid` under a new {GUID}.json; false on any failure, after
// which nothing is left behind but the folders it created.
bool SaveFavourite(std::string const& text, std::string const& translation, std::wstring const& sid);

namespace detail {

// Writes the content into the new file (a HANDLE) and flushes it; false unless all of it was.
using FavouriteWriter = bool (*)(void* file, std::string_view content);
bool WriteFavourite(void* file, std::string_view content);
// SaveFavourite with its writer replaced, so that tests can fail a write after the file exists.
bool SaveFavourite(std::string const& text, std::string const& translation, std::wstring const& sid,
                   FavouriteWriter write);

}  // namespace detail

}  // namespace wendrake::app
