/*
 * Implements the trust layer: verifiedPayload accepts an envelope only when it has exactly a
 * base64 payload and signature that the verifier approves, and parseRelease and parseFeed then
 * read that payload as JSON. Both check the lifetime first, then the product, platform and arch,
 * the bounded texts, and the floors that their callers pass, so a document older than one already
 * accepted is refused. Each rule broken throws std::runtime_error carrying a short code from the
 * local fail.
 */
#include "services/release/documents.h"

#include <limits>
#include <regex>
#include <stdexcept>

#include "build_config.h"
#include "common/hex.h"
#include "services/protocol.h"

namespace wendrake::services::release {
namespace {

using nlohmann::json;

// Unlike detail::fail, this throws std::runtime_error with `code` as its message.
[[noreturn]] void fail(char const* code) { throw std::runtime_error(code); }

int64_t member(json const& document, char const* key) { return integer(document.at(key)); }

}  // namespace

bool isInteger(json const& value) noexcept {
  // Non-negative integers arrive as unsigned; e.g. 18446744073709551615 is over INT64_MAX and
  // refused, while 9223372036854775807 passes.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  // Floating values such as 1.0 are not integers here and fail.
  return value.is_number_integer();
}

int64_t integer(json const& value) {
  if (!isInteger(value)) fail("integer_required");
  return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
}

std::string verifiedPayload(std::string const& text, uint64_t maximum, Verifier const& verifier,
                            std::string const& publicKey) {
  json const envelope = protocol::parse(text, maximum);
  auto const payloadMember = envelope.find("payload");
  auto const signatureMember = envelope.find("signature");
  // Exactly two members: any extra member, or a non-string payload or signature, is refused.
  if (envelope.size() != 2 || payloadMember == envelope.end() || signatureMember == envelope.end() ||
      !payloadMember->is_string() || !signatureMember->is_string()) {
    fail("envelope");
  }
  std::vector<uint8_t> const payload = protocol::unbase64(payloadMember->get_ref<std::string const&>(), maximum);
  std::vector<uint8_t> const signature = protocol::unbase64(signatureMember->get_ref<std::string const&>(), 64);
  std::vector<uint8_t> const key = protocol::unbase64(publicKey, 32);
  std::string bytes(payload.begin(), payload.end());
  // A signature or key that decodes shorter than 64 or 32 bytes fails here, as does an empty
  // verifier.
  if (signature.size() != 64 || key.size() != 32 || !verifier || !verifier(bytes, signature, key)) {
    fail("signature");
  }
  // The payload returned is exactly the byte string that was verified.
  return bytes;
}

// Example: issued 1000 and expires 5000 accept any now from 700 (1000 − 300 skew) up to 4999; now
// 5000 has expired.
void lifetime(json const& document, int64_t now) {
  int64_t const issued = member(document, "issued");
  int64_t const expires = member(document, "expires");
  // Each difference is taken only once the earlier tests bound it, so none can overflow.
  bool const valid = issued >= 0 && issued < expires && expires - issued <= kMaxLifetime &&
                     issued - kClockSkew <= now && now < expires;
  if (!valid) fail("lifetime");
}

std::string boundedText(json const& value, uint64_t maximum, bool nonEmpty) {
  if (!value.is_string()) fail("text");
  std::string const& text = value.get_ref<std::string const&>();
  std::vector<char32_t> const points = protocol::scalars(text);
  if ((nonEmpty && points.empty()) || points.size() > maximum) fail("text");
  // U+0000 is checked before the controls, so it always fails as "text", not "control".
  for (char32_t c : points) {
    if (c == 0) fail("text");
  }
  for (char32_t c : points) {
    // DEL and every C0 control except TAB, LF and CR fail as "control".
    if (c == 0x7F || (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D)) fail("control");
  }
  return text;
}

std::array<uint32_t, 4> versionParts(std::string const& version) {
  // Each part has one to six digits, so at most 999999, which fits uint32_t and keeps stoul from
  // going out of range; leading zeros are allowed ("01.2.3" reads as 1.2.3).
  static std::regex const grammar(R"(^([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})(?:-preview\.([0-9]{1,6}))?$)",
                                  std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(version, match, grammar)) fail("version");
  std::array<uint32_t, 4> parts{};
  for (size_t i = 0; i < 3; ++i) parts[i] = static_cast<uint32_t>(std::stoul(match[i + 1].str()));
  // A release takes 1000000, above any preview number, so 1.2.3 outranks 1.2.3-preview.999999.
  parts[3] = match[4].matched ? static_cast<uint32_t>(std::stoul(match[4].str())) : 1000000;
  return parts;
}

bool newerVersion(std::string const& a, std::string const& b) { return versionParts(a) > versionParts(b); }

bool packageURL(std::string const& url, std::string const& version) {
  // Only this one exact address is accepted; version 1.2.3 must name
  // ".../windows/Wendrake-1.2.3-x64.zip".
  return url == std::string("https://") + kCosHost + "/windows/Wendrake-" + version + "-x64.zip";
}

bool equalRelease(Release const& a, Release const& b) {
  // Notes, priority, issued, expires and the deadline are left out, so a reissue for the same
  // build may change them.
  return a.build == b.build && a.version == b.version && a.url == b.url && a.sha256 == b.sha256 && a.size == b.size;
}

Release parseRelease(std::string const& payload, int64_t now, int64_t minimumBuild, int64_t minimumIssued) {
  json const document = protocol::parse(payload, kManifestMaximum);
  // The lifetime is checked before any other member is read.
  lifetime(document, now);
  if (document.at("product") != "wendrake-windows" || document.at("platform") != "windows" ||
      document.at("arch") != "x64") {
    fail("platform");
  }
  if (member(document, "min_os") != 10) fail("platform");

  Release release;
  release.version = boundedText(document.at("version"), 50, true);
  // Called only for its grammar check; the parts are not kept.
  versionParts(release.version);
  release.url = boundedText(document.at("url"), 300, true);
  release.sha256 = boundedText(document.at("sha256"), 64, true);
  release.notes = boundedText(document.at("notes"), 3000, false);
  release.build = member(document, "build");
  release.size = member(document, "size");
  release.issued = member(document, "issued");
  release.expires = member(document, "expires");
  // The floors are inclusive: a build or issue time equal to the one already seen passes, so the
  // same manifest fetched again is accepted.
  if (release.build < 1 || release.build < minimumBuild || release.issued < minimumIssued || release.size < 1 ||
      release.size > kMaxPackageSize || !common::is_lower_hex(release.sha256, 64) ||
      !packageURL(release.url, release.version)) {
    fail("release");
  }

  // Missing priority means "normal".
  release.priority = "normal";
  if (document.contains("priority")) {
    release.priority = boundedText(document.at("priority"), 10, true);
    if (release.priority != "normal" && release.priority != "important" && release.priority != "critical") {
      fail("priority");
    }
  }
  if (document.contains("compatibility_deadline")) {
    int64_t const deadline = member(document, "compatibility_deadline");
    // The priority is already parsed, so a deadline is refused unless it is positive and the
    // release is "critical".
    if (deadline <= 0 || release.priority != "critical") fail("deadline");
    release.compatibilityDeadline = deadline;
  }
  return release;
}

Feed parseFeed(std::string const& payload, int64_t now, int64_t minimumIssued) {
  json const document = protocol::parse(payload, kFeedMaximum);
  lifetime(document, now);
  if (document.at("product") != "wendrake-windows-notices" || document.at("platform") != "windows" ||
      document.at("arch") != "x64") {
    fail("feed");
  }
  json const& notices = document.at("notices");
  if (!notices.is_array() || notices.size() > kMaxNotices) fail("feed");
  Feed feed;
  feed.issued = member(document, "issued");
  feed.expires = member(document, "expires");
  // An issue time equal to the floor passes; only an older feed is refused.
  if (feed.issued < minimumIssued) fail("notice_rollback");

  for (json const& element : notices) {
    Notice notice;
    notice.id = boundedText(element.at("id"), 80, true);
    notice.title = boundedText(element.at("title"), 100, true);
    notice.body = boundedText(element.at("body"), 2000, false);
    notice.minBuild = member(element, "minBuild");
    notice.maxBuild = member(element, "maxBuild");
    bool repeated = false;
    // Each id is compared with every earlier one; a duplicate fails the whole feed.
    for (Notice const& earlier : feed.notices) repeated = repeated || earlier.id == notice.id;
    // minBuild may be 0, and minBuild equal to maxBuild names a single build.
    if (notice.minBuild < 0 || notice.maxBuild < notice.minBuild || repeated) fail("notice");
    feed.notices.push_back(std::move(notice));
  }
  return feed;
}

}  // namespace wendrake::services::release
