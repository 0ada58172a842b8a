#include "tests/support/cloud_fixture.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "services/client_impl.h"
#include "services/protected_file.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::cloud {
namespace {

std::wstring ControlFolder() { return ProgramDirectory() + L"\\cloud-service\\control"; }

std::wstring EventLog() { return ControlFolder() + L"\\events.log"; }

}  // namespace

void SetMode(std::string const& mode) { ReplaceFile(ControlFolder() + L"\\mode", mode, "mode not set"); }

size_t EventMark() { return ReadEndedLines(EventLog()).size(); }

std::vector<nlohmann::json> EventsSince(size_t mark) { return JsonLinesSince(EventLog(), mark); }

std::vector<nlohmann::json> WaitForEvents(size_t mark, std::string const& kind, size_t count, unsigned waitMs) {
  ULONGLONG const start = GetTickCount64();
  for (;;) {
    std::vector<nlohmann::json> found;
    for (auto& event : EventsSince(mark)) {
      if (event.at("event") == kind) found.push_back(std::move(event));
    }
    if (found.size() >= count || GetTickCount64() - start >= waitMs) return found;
    Sleep(20);
  }
}

std::wstring IdentityPath() {
  services::Client::Impl const impl;  // prepares the services folder
  if (!impl.startupError.empty()) throw std::runtime_error("services folder not ready");
  return impl.keyPath();
}

void InstallFixtureIdentity() {
  std::string const seedHex = WENDRAKE_TEST_DEVICE_SEED;
  std::array<uint8_t, services::detail::kIdentitySize> plain{};
  std::copy_n(services::detail::kIdentityMagic, 8, plain.begin());
  std::string const deviceId(64, 'd');
  std::copy(deviceId.begin(), deviceId.end(), plain.begin() + 8);
  for (size_t i = 0; i < 32; ++i) plain[72 + i] = static_cast<uint8_t>(std::stoi(seedHex.substr(2 * i, 2), nullptr, 16));
  services::detail::Sodium const sodium;
  services::detail::writeProtected(IdentityPath(), plain.data(), plain.size(), /*replace=*/true, sodium);
}

void RemoveIdentity() {
  std::wstring const path = IdentityPath();
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    throw std::runtime_error("identity not removed");
  }
}

bool IdentityExists() { return GetFileAttributesW(IdentityPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace wendrake::testing::cloud
