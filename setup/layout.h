#pragma once

// The installed layout: version folders inside the install root, the ownership marker, the upgrade
// records, and reading the registered or recorded previous installation.

#include <filesystem>
#include <string>

namespace wendrake::setup::detail {

inline constexpr wchar_t kInstallMarker[] = L"wendrake-install.marker";
inline constexpr char kInstallMarkerText[] = "WENDRAKE-WINDOWS-PREVIEW-1\n";
inline constexpr wchar_t kUnregisteredMarker[] = L"wendrake-unregistered.marker";
inline constexpr char kUnregisteredMarkerText[] = "WENDRAKE-UNREGISTERED-1\n";
inline constexpr wchar_t kUpgradePending[] = L"wendrake-upgrade.pending";
inline constexpr wchar_t kUpgradeRecovered[] = L"wendrake-upgrade.recovered";
inline constexpr wchar_t kUpgradeCleanupReady[] = L"wendrake-upgrade-cleanup.ready";
inline constexpr char kUpgradeRecordTag[] = "WENDRAKE-UPGRADE-1";
// Beside the install root, hidden: where files that a running program holds wait for the restart.
inline constexpr wchar_t kRemovedFolder[] = L".removed";

// The registered or recorded previous installation.
struct PreviousInstall {
  bool found = false;
  std::filesystem::path location;
  std::filesystem::path com_dll;
  std::wstring version;
};

// `dir` is a plain folder whose marker is a plain file of at most 64 bytes with the marker text as
// its first line.
bool owns_directory(std::filesystem::path const& dir) noexcept;
// `dir` is the owned folder named exactly `version` directly inside `root`, and no folder from `root`
// up to the volume root is a link.
bool owned_version_directory(std::filesystem::path const& dir, std::filesystem::path const& root,
                             std::wstring const& version) noexcept;
// Both parse as version strings and `version` orders below `than` (the first differing place decides).
bool older_version(std::wstring const& version, std::wstring const& than) noexcept;
// The installation the uninstall entry names, accepted only whole. Throws "uninstall_registry_read",
// "registry_string", "invalid_previous_installation", "com_registry", "invalid_previous_com".
PreviousInstall previous_install(std::filesystem::path const& root);
// The upgrade record `dir`\`name` and the installation it names; throws "previous_install_read".
PreviousInstall read_previous(std::filesystem::path const& dir, std::filesystem::path const& root,
                              std::wstring const& name);

}  // namespace wendrake::setup::detail
