#pragma once

// Where the installer's things are and the other processes it deals with: the install root, the
// installer's own path, path equality, plain files and folders, running a program, stopping the user's companion, and the Start-menu shortcut paths.
//
// The installer's helpers live in `detail` rather than an unnamed namespace so that the tests reach them.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendrake::setup::detail {

inline constexpr wchar_t kCompanionExe[] = L"Wendrake.exe";
inline constexpr wchar_t kSetupExe[] = L"WendrakeSetup.exe";
inline constexpr wchar_t kCompanionWindowClassPrefix[] = L"WendrakeBrokerWindow-";
inline constexpr wchar_t kShortcutName[] = L"言屿.lnk";
inline constexpr wchar_t kLegacyShortcutName[] = L"言屿学习（Windows体验版）.lnk";
// Longer than the companion's own "--quit" run, which gives up after about 42 s.
inline constexpr DWORD kRunTimeoutMs = 45000;

// '\' or '/', the two separators of a Windows path.
inline bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// Attributes readable, not a directory, not a link (common/links.h: a cloud placeholder is a plain
// file). A missing path is neither kind.
bool is_plain_file(std::filesystem::path const& path) noexcept;
// Attributes readable, a directory, not a link.
bool is_plain_directory(std::filesystem::path const& path) noexcept;

// Writes `bytes` as the whole of `path` (created or replaced) and flushes them to the disk before it
// returns: what a later run relies on is there before the step that relies on it. False on any failure.
bool write_durably(std::filesystem::path const& path, std::string_view bytes) noexcept;

// A file that an application holds cannot be deleted while it runs (a loaded library) but can be
// renamed on its volume: `file` is moved to a name of its own in the hidden, administrators-only
// folder beside the install root (its stem, `version`, this process and a counter, never a path that
// an installation uses), and that name and the folder are scheduled for deletion at the next restart.
// So its version folder can go at once, and the restart deletes nothing of a later installation.
// False, with the file where it was, when any part of that fails or `file` is no plain file (a folder
// or a link is never moved aside).
bool set_aside(std::filesystem::path const& file, std::wstring const& version) noexcept;
// The first half of set_aside: `file` moved into that folder, not yet scheduled. Its new path, or an
// empty path with the file where it was.
std::filesystem::path move_aside(std::filesystem::path const& file, std::wstring const& version) noexcept;
// The paths that the system deletes at the next restart (the deletions of PendingFileRenameOperations,
// without their "\??\" prefix). Empty when none are pending or the value cannot be read.
std::vector<std::filesystem::path> scheduled_deletions() noexcept;
// Takes every operation whose file or new name is `folder` or lies inside it off the operations that
// the system carries out at the next restart (PendingFileRenameOperations), and leaves every other one
// as it was, in its order: a folder about to be made anew keeps what is written into it. True when none
// is left; false when the list cannot be read, is no list of pairs, or cannot be written.
bool unschedule_within(std::filesystem::path const& folder) noexcept;
// True when one of `scheduled` is `path` or lies inside it.
bool scheduled_within(std::filesystem::path const& path, std::vector<std::filesystem::path> const& scheduled) noexcept;
// What waits beside the install root and nothing has scheduled (a run that ended between moving a
// file aside and scheduling it) is deleted now, or scheduled with the folder after it.
void settle_removed() noexcept;
// Another handle has the plain file `path` open (an exclusive open meets a sharing violation).
// Deleting such a file only marks it for deletion when the last handle closes, and the name stays in
// its folder until then: it is set aside instead.
bool in_use(std::filesystem::path const& path) noexcept;
// Another handle has the folder `path` open without delete sharing, as a program's current folder is:
// it cannot be removed until that handle is closed.
bool folder_in_use(std::filesystem::path const& path) noexcept;
// Deletes the file `path`, or sets it aside as above when it is in use or cannot be deleted: true when
// it is gone from its place (or never was there).
bool remove_or_set_aside(std::filesystem::path const& path, std::wstring const& version) noexcept;

// Program Files\Wendrake\Windows; throws "program_files".
std::filesystem::path install_root();
// Equal by text: lexically normal, '/' as '\', ordinal without case. A leading pair of separators
// stays the start of a network path.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b) noexcept;
// Full path of the running installer; throws "executable_path".
std::filesystem::path executable_path();
// Starts `executable` from its own folder with `arguments` and waits up to `timeout_ms`: true only
// when it ended in time with exit code 0. A program still running afterwards is left running.
bool run(std::filesystem::path const& executable, std::wstring const& arguments, DWORD timeout_ms) noexcept;
// True when no companion of the user stands in the way any more; stops one only through the
// "--quit" of a Wendrake.exe in one of the two version folders.
bool quit_companion(std::filesystem::path const& previous_folder, std::filesystem::path const& new_folder,
                    bool stop_previous) noexcept;
// The current or the legacy shortcut in the common Start-menu programs; throws "common_programs".
std::filesystem::path shortcut_path(bool legacy);

}  // namespace wendrake::setup::detail
