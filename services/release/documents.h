#pragma once

// The release manager's trust layer: the signed envelope, the update manifest and the notice feed,
// the lifetime and text rules, and the version grammar and order. Pure functions with no Windows
// header (the native sanitizer build uses them too). Failures are std::runtime_error with one
// snake-case code; the protocol helpers' codes and the JSON library's exceptions pass through.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/release/manager.h"

namespace wendrake::services::release {

inline constexpr uint64_t kManifestMaximum = 32768;
inline constexpr uint64_t kFeedMaximum = 65536;
inline constexpr int64_t kMaxLifetime = 2764800;  // 32 days
inline constexpr int64_t kClockSkew = 300;
inline constexpr int64_t kMaxPackageSize = 157286400;  // 150 MiB
inline constexpr size_t kMaxNotices = 20;

using Verifier = std::function<bool(std::string const& payload, std::vector<uint8_t> const& signature,
                                    std::vector<uint8_t> const& key)>;

// Whether `value` is an integer of the documents and the state: signed, or unsigned and at most
// INT64_MAX (the JSON library keeps every non-negative integer as unsigned).
bool isInteger(nlohmann::json const& value) noexcept;
// The value of an integer; "integer_required" for anything else.
int64_t integer(nlohmann::json const& value);

// The payload bytes of a signed envelope whose signature `verifier` accepts under `publicKey`.
std::string verifiedPayload(std::string const& text, uint64_t maximum, Verifier const& verifier,
                            std::string const& publicKey);

Release parseRelease(std::string const& payload, int64_t now, int64_t minimumBuild, int64_t minimumIssued);
Feed parseFeed(std::string const& payload, int64_t now, int64_t minimumIssued);

// The "issued" and "expires" of a document against the clock.
void lifetime(nlohmann::json const& document, int64_t now);

// A JSON string of at most `maximum` scalars without U+0000 and the C0 controls but TAB, LF and CR.
std::string boundedText(nlohmann::json const& value, uint64_t maximum, bool nonEmpty);

// Major, minor, patch and the preview number (1000000 for a release); "version" for other text.
std::array<uint32_t, 4> versionParts(std::string const& version);

// Whether version `a` is newer than version `b` in that order.
bool newerVersion(std::string const& a, std::string const& b);

// Whether `url` is the package address of `version` on the download host.
bool packageURL(std::string const& url, std::string const& version);

// The same release: build, version, url, sha256 and size agree.
bool equalRelease(Release const& a, Release const& b);

}  // namespace wendrake::services::release
