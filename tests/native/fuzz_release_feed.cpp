// parseFeed on any payload: an accepted feed has at most 20 notices with unique ids and sound build
// windows.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "services/release/documents.h"

namespace release = wendrake::services::release;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const payload(reinterpret_cast<char const*>(data), size);
  try {
    release::Feed const feed = release::parseFeed(payload, 1800000000, 0);
    if (feed.notices.size() > release::kMaxNotices) std::abort();
    std::set<std::string> ids;
    for (release::Notice const& notice : feed.notices) {
      if (!ids.insert(notice.id).second || notice.id.empty() || notice.title.empty() || notice.minBuild < 0 ||
          notice.maxBuild < notice.minBuild) {
        std::abort();
      }
    }
  } catch (nlohmann::json::exception const&) {
  } catch (std::runtime_error const&) {
  }
  return 0;
}
