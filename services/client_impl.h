#pragma once

// Internal to the services library: the cloud client's private state and its local trust base.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "services/client.h"
#include "services/cloud.h"
#include "services/failure.h"
#include "services/sensitive.h"
#include "services/sodium.h"

namespace wendrake::services {

class Client::Impl {
 public:
  // Loads libsodium and prepares the services folder and identity; storage and library problems
  // become the start-up error instead of an exception.
  Impl();
  Impl(Impl const&) = delete;
  Impl& operator=(Impl const&) = delete;
  ~Impl();

  // Throws the start-up error when there is one, else the libsodium Failure when it is missing.
  void requireReady() const;
  std::wstring keyPath() const;
  void loadKey();
  // Loads the identity, or creates it when there is none.
  void ensureKey();
  // Creation of a new identity (ensureKey once it has found no file). When another process wins the
  // race to create the file, its identity is adopted.
  void createKey();
  // Wraps the payload in an envelope signed with the device key and posts it; throws Failure or
  // std::runtime_error.
  detail::Reply cloudRequest(std::string const& path, nlohmann::json const& payload,
                             std::function<bool()> const& stillWanted);
  // The signed envelope of one payload (cloudRequest after ensureKey); the key must be loaded.
  nlohmann::json envelope(std::string const& path, nlohmann::json const& payload);

  std::mutex lock;  // held by every public call of the cloud client
  detail::Sodium sodium;
  std::wstring folder;        // the services folder once it is ready
  std::wstring startupError;  // empty when construction succeeded
  std::string deviceId;       // 64 lower-case hex characters once loaded
  std::array<uint8_t, 32> seed{};
  bool keyLoaded = false;

 private:
  void prepareFolder();
};

namespace detail {

inline constexpr size_t kIdentitySize = 104;
inline constexpr char kIdentityMagic[] = "WDRWKEY1";

// %LOCALAPPDATA%\Wendrake\Windows\Services\v1, below the given local application data folder.
inline constexpr wchar_t const* kServicesLevels[] = {L"Wendrake", L"Windows", L"Services", L"v1"};

}  // namespace detail

}  // namespace wendrake::services
