/*
 * Builds signed test releases. Seed parses the build's hex release seed, and Envelope wraps a
 * payload with its signature from Sign, both base64-encoded. Manifest and Feed give fixed update
 * and notice documents placed around a given time.
 */
#include "tests/support/release_signer.h"

#include "build_config.h"
#include "services/protocol.h"

namespace wendrake::testing::release {

std::array<uint8_t, 32> Seed() {
  constexpr char hex[] = WENDRAKE_TEST_RELEASE_SEED;
  // 64 hex digits plus the terminating NUL. Each pair becomes one byte, as "0f" becomes 15.
  static_assert(sizeof hex == 65, "the release seed is 32 bytes");
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return seed;
}

std::string Envelope(std::string const& payload) {
  std::array<uint8_t, 64> const signature = Sign(payload);
  nlohmann::json const envelope{
      {"payload", services::protocol::base64(payload.data(), payload.size())},
      {"signature", services::protocol::base64(signature.data(), signature.size())},
  };
  return envelope.dump();
}

nlohmann::json Manifest(int64_t now) {
  // Issued a minute before now and expiring a day after, with now in seconds: now 1000 gives 940
  // and 87400, so the manifest is current at now.
  return {
      {"product", "wendrake-windows"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"min_os", 10},
      {"version", "1.2.3"},
      {"url", std::string("https://") + kCosHost + "/windows/Wendrake-1.2.3-x64.zip"},
      {"sha256", std::string(64, 'a')},
      {"notes", "修复了若干问题。"},
      {"build", 20},
      {"size", 1000},
      {"issued", now - 60},
      {"expires", now + 86400},
      {"priority", "normal"},
  };
}

nlohmann::json Feed(int64_t now) {
  // The manifest's build 20 lies within notice n1's 1 to 100 but outside n2's 5 to 9.
  return {
      {"product", "wendrake-windows-notices"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"issued", now - 60},
      {"expires", now + 86400},
      {"notices",
       {
           {{"id", "n1"}, {"title", "维护通知"}, {"body", "服务将于周六维护。"}, {"minBuild", 1}, {"maxBuild", 100}},
           {{"id", "n2"}, {"title", "旧版本"}, {"body", ""}, {"minBuild", 5}, {"maxBuild", 9}},
       }},
  };
}

}  // namespace wendrake::testing::release
