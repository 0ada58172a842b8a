// parseRelease on any payload: an accepted release keeps every limit of the manifest.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/hex.h"
#include "services/release/documents.h"

namespace release = wendrake::services::release;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const payload(reinterpret_cast<char const*>(data), size);
  // A fixed clock keeps runs reproducible; the check below allows a release issued up to 300
  // seconds after it and refuses one that expires at or before it.
  constexpr int64_t now = 1800000000;
  try {
    release::Release const r = release::parseRelease(payload, now, 0, 0);
    if (r.build < 1 || r.size < 1 || r.size > release::kMaxPackageSize || r.issued > now + 300 || r.expires <= now ||
        !wendrake::common::is_lower_hex(r.sha256, 64) || !release::packageURL(r.url, r.version)) {
      std::abort();
    }
    // The result is ignored: the call only makes the version splitting run on every version that
    // parseRelease accepted, and any runtime_error it throws is caught below.
    release::versionParts(r.version);
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const&) {
  }
  return 0;
}
