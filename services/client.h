#pragma once

namespace wendrake::services {

// The cloud client. Its private state, Client::Impl (services/client_impl.h), holds libsodium, the
// services folder and the device identity; the cloud operations build on it.
class Client {
 public:
  class Impl;
};

}  // namespace wendrake::services
