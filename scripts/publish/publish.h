#pragma once

// The publishing side of a release, on the build machine: the release key pair, the update package
// made from a built dist/ folder, and the signed manifest and notice feed. Every document is read
// back through the release manager's own verifier and parsers under the configured release key
// (WENDRAKE_PUBLIC_KEY) and download host (WENDRAKE_COS_HOST) before it is written, and the package is
// read back and held to every rule of the extraction script. Failures are std::runtime_error with a
// message for the person publishing.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wendrake::publish {

inline constexpr char kProduct[] = "言屿 Windows";
inline constexpr uint64_t kMaxPackageManifest = 262144;
inline constexpr size_t kMaxEntries = 256;
inline constexpr int64_t kMaxExpanded = 314572800;  // 300 MiB

// The 32-byte Ed25519 seed of the release key, wiped when it goes.
class Seed {
 public:
  explicit Seed(std::filesystem::path const& file);
  ~Seed();
  Seed(Seed const&) = delete;
  Seed& operator=(Seed const&) = delete;
  // The public key as the 44 characters of canonical base64 that WENDRAKE_PUBLIC_KEY takes.
  std::string publicKey() const;
  // The detached signature of `payload`.
  std::array<uint8_t, 64> sign(std::string const& payload) const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Makes a new key pair: the seed into `file`, created for its owner alone and never over an existing
// file. Returns the public key.
std::string makeKey(std::filesystem::path const& file);

// What a package holds, read back from its own files.
struct PackageFacts {
  std::string version;  // the programs' product version, equal in all three and in package-manifest.json
  int64_t build = 0;    // the build number of their fixed versions, equal in all three
};

// "Wendrake-" + version + "-x64.zip".
std::string packageName(std::string const& version);

struct Package {
  std::string name;
  std::string bytes;
  PackageFacts facts;
};

// The update package of the dist/ folder `dist` (WendrakeSetup.exe, Payload/ and whatever else it
// holds): every file once, in byte order of their names, with package-manifest.json listing them.
Package makePackage(std::filesystem::path const& dist);

// Reads `archive` as the extraction script and the install job do and applies each of their rules;
// the facts of a package that passes.
PackageFacts checkPackage(std::string const& archive);

struct ReleaseChoices {
  std::string notes;                     // 0 to 3000 scalars
  std::optional<std::string> priority;   // "normal", "important" or "critical"
  std::optional<int64_t> deadline;       // compatibility deadline, a critical release only
  int64_t days = 30;                     // lifetime, 1 to 32 days
};

// The signed manifest of `package` (the archive's bytes, its file name as published), issued at `now`.
std::string signedManifest(Seed const& key, std::string const& name, std::string const& package,
                           ReleaseChoices const& choices, int64_t now);

// The signed notice feed of `notices` (a JSON array of {id, title, body, minBuild, maxBuild}), issued
// at `now` for `days` days.
std::string signedFeed(Seed const& key, nlohmann::json const& notices, int64_t days, int64_t now);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256Hex(std::string const& bytes);

}  // namespace wendrake::publish
