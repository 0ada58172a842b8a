// Test harness: reports what the release manager's libsodium binding made of the libsodium.dll beside
// this program, and its verdict on each envelope file named on the command line:
//   "sodium ok" or "sodium failure", then one line "<file> ok <payload bytes>" or "<file> <code>".
// With "--checks LOCALDATA" it runs one update and one notice check over that local data folder instead
// and prints "<kind> <status> <message is the could-not-check text: 1 or 0>" for each event.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  using wendrake::services::release::detail::Failure;
  using wendrake::services::release::detail::Sodium;
  if (argc == 3 && std::wstring(argv[1]) == L"--checks") {
    using namespace wendrake::services::release;
    Seams seams = Seams::defaults();
    std::wstring const folder = argv[2];
    seams.localAppData = [folder] { return folder; };
    Manager::Impl impl(10, "0.1.3", [](Event event) {
      bool const unavailable = event.message == message::kUpdateUnavailable || event.message == message::kNoticesUnavailable;
      std::printf("%d %d %d\n", event.kind, event.status, unavailable ? 1 : 0);
    }, seams);
    impl.init();
    impl.update(true);
    impl.notices(true);
    return 0;
  }
  std::optional<Sodium> sodium;
  try {
    sodium.emplace();
  } catch (Failure const&) {
    std::printf("sodium failure\n");
    return 0;
  }
  std::printf("sodium ok\n");
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string const name = wendrake::common::wide_to_utf8(argv[i]).value_or("?");
    try {
      std::string const payload = sodium->payload(text, wendrake::services::release::kManifestMaximum);
      std::printf("%s ok %zu\n", name.c_str(), payload.size());
    } catch (std::runtime_error const& error) {
      std::printf("%s %s\n", name.c_str(), error.what());
    }
  }
  return 0;
}
