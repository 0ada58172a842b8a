#pragma once

// The cloud client: translation and in-context definition through the cloud learning service. The
// public calls never throw; every outcome is a result record with a message for the user.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wendrake::services {

struct LearningResult {
  bool ok = false;
  std::wstring text;     // the translation, paragraphs joined by LF; empty unless ok
  std::wstring message;  // set on success too
};

struct DefinitionResult {
  bool ok = false;
  bool uncertain = false;
  std::wstring meaning;
  std::wstring partOfSpeech;
  std::wstring expression;
  std::wstring explanation;
  std::wstring message;  // set on success too
};

class Client {
 public:
  // Its private state, Client::Impl (services/client_impl.h), holds libsodium, the services folder
  // and the device identity; the cloud operations build on it.
  class Impl;

  // Whether the client can sign requests now: no start-up error, libsodium loaded and the device
  // identity loaded. The message is that of the first problem (start-up error or missing libsodium),
  // empty when there is none.
  struct Readiness {
    bool ready = false;
    std::wstring message;
  };

  // Problems with storage or libsodium do not throw; every later call reports them.
  Client();
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;
  ~Client();

  LearningResult translate(std::wstring const& text, std::function<bool()> stillWanted);
  // start and length count UTF-16 code units of english.
  DefinitionResult defineEnglish(std::wstring const& english, std::wstring const& source, uint64_t start,
                                 uint64_t length, std::function<bool()> stillWanted);
  // Under the client lock, without network access and without creating an identity.
  Readiness readiness();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrake::services
