#pragma once

// Bridge to librime, loaded at run time from rime.dll in the library's own
// folder: one runtime per process, one session per text service.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rime_api.h>

#include "ime/handles.h"

namespace wendrake::ime {

// What one key produced.
struct EngineView {
  std::string commit;                   // text committed with this key, possibly empty
  std::string preedit;                  // the composition's preedit, possibly empty
  std::vector<std::string> candidates;  // at most 5 texts of the current page
  int32_t highlighted = 0;
  int32_t page = 0;
  bool lastPage = true;
};

// The raw keys typed so far and the caret within them.
struct EngineRawInput {
  std::string input;
  size_t caret = 0;
};

// librime for the whole process. Built and destroyed only by RimeEngine, with
// the process-wide runtime lock held.
class RimeRuntime {
 public:
  RimeRuntime();
  ~RimeRuntime();
  RimeRuntime(const RimeRuntime&) = delete;
  RimeRuntime& operator=(const RimeRuntime&) = delete;

  std::mutex mutex;  // serialises every librime call of every engine
  const RimeApi* api = nullptr;
  ModuleHandle library;
  bool initialized = false;
  // The traits point into these, so they live as long as the runtime.
  std::string sharedDir;
  std::string userDir;
  std::string prebuiltDir;
};

// One Rime session with the shipped schema selected. Without a session every
// call does nothing and reports false.
class RimeEngine {
 public:
  RimeEngine();
  ~RimeEngine();
  RimeEngine(const RimeEngine&) = delete;
  RimeEngine& operator=(const RimeEngine&) = delete;

  // True when librime consumed the key or committed text with it.
  bool process(int code, EngineView& view);
  // Abandons the composition and any pending commit.
  void clear();
  // The raw spelling, when it is printable ASCII with the caret at its end.
  bool rawInput(EngineRawInput& out) const;

  std::shared_ptr<RimeRuntime> runtime;
  RimeSessionId session = 0;
};

}  // namespace wendrake::ime
