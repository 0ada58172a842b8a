// WendrakeCloudCheck: reports in one JSON line whether the current user's cloud client is ready and,
// only with --synthetic-translation, runs one test translation through the cloud service.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstring>

#include "services/client.h"
#include "tools/WendrakeCloudCheck/report.h"

using wendrake::cloudcheck::detail::Print;
using wendrake::cloudcheck::detail::SafeMessage;

namespace {

// Compared with strcmp, so the match is exact and case-sensitive.
constexpr char kOption[] = "--synthetic-translation";
constexpr wchar_t kTestText[] = L"你好，今天我在学习英语。";
constexpr char kNotReady[] =
    "A test translation needs the security component (libsodium.dll) and a device identity; this program "
    "creates neither.";
constexpr char kUnverified[] =
    "The cloud service was not contacted; a test translation runs only with --synthetic-translation.";

}  // namespace

int main(int argc, char** argv) {
  // Binary mode makes the report end in LF alone; in text mode the C runtime would write CR LF.
  _setmode(_fileno(stdout), _O_BINARY);

  bool requested = false;
  // Only exactly one argument equal to the option requests the translation; no argument means a
  // check without contacting the service.
  if (argc == 2 && std::strcmp(argv[1], kOption) == 0) {
    requested = true;
  } else if (argc != 1) {
    // The refusal still returns 64 even if the line cannot be written.
    try {
      Print({{"v", 1},
             {"message_code", "invalid_arguments"},
             {"usage", "WendrakeCloudCheck.exe [--synthetic-translation]"},
             {"translation_requested", false}});
    } catch (...) {
    }
    return 64;
  }

  try {
    nlohmann::json report = nlohmann::json::object();
    int code = 0;
    {
      wendrake::services::Client client;
      wendrake::services::Client::Readiness const readiness = client.readiness();
      report["v"] = 1;
      report["key_available"] = readiness.ready;
      report["translation_requested"] = requested;
      report["translation_attempted"] = false;
      report["message"] = SafeMessage(readiness.message);

      // Not ready takes precedence over the option: no translation is tried, and the exit code is
      // 2.
      if (!readiness.ready) {
        report["message_code"] = "device_identity_unavailable";
        report["requirement"] = kNotReady;
        code = 2;
      } else if (!requested) {
        report["message_code"] = "local_ready_cloud_unverified";
        report["requirement"] = kUnverified;
        code = 0;
      } else {
        report["translation_attempted"] = true;
        auto const begin = std::chrono::steady_clock::now();
        wendrake::services::LearningResult const result = client.translate(kTestText, [] { return true; });
        auto const end = std::chrono::steady_clock::now();
        // Readiness is read again after the translation, so key_available shows the client's state
        // after the attempt.
        report["key_available"] = client.readiness().ready;
        // ok with empty text is not done: it reports translation_not_completed and exit code 3.
        bool const done = result.ok && !result.text.empty();
        report["success"] = result.ok;
        report["translation_nonempty"] = !result.text.empty();
        report["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
        report["message_code"] = done ? "translation_ok" : "translation_not_completed";
        report["message"] = SafeMessage(result.message);
        report["message_code_source"] = "diagnostic_client_outcome";
        code = done ? 0 : 3;
      }
    }
    Print(report);
    return code;
  } catch (...) {
    try {
      Print({{"v", 1},
             {"message_code", "client_initialization_failed"},
             {"translation_requested", requested},
             {"translation_attempted", false}});
    } catch (...) {
    }
    return 1;
  }
}
