// Test harness: reports what a client's private state made of the libsodium.dll beside this program.
//   loaded <0|1>, startup <start-up error>, ready <requireReady>, key <ensureKey>; "ok" when no Failure.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "common/text.h"
#include "services/client_impl.h"

namespace {

std::string Utf8(std::wstring const& text) { return wendrake::common::wide_to_utf8(text).value_or("?"); }

template <typename Action>
std::string Outcome(Action&& action) {
  try {
    action();
    return "ok";
  } catch (wendrake::services::detail::Failure const& failure) {
    return Utf8(failure.message);
  }
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  wendrake::services::Client::Impl impl;
  std::printf("loaded %d\n", impl.sodium.loaded() ? 1 : 0);
  std::printf("startup %s\n", Utf8(impl.startupError).c_str());
  std::printf("ready %s\n", Outcome([&] { impl.requireReady(); }).c_str());
  std::printf("key %s\n", Outcome([&] { impl.ensureKey(); }).c_str());
  return 0;
}
