#pragma once
// TEMPORARY stand-in until the Rime engine lands on main; same names, no engine.
#include <cstdint>
#include <string>
#include <vector>
namespace wendrake::ime {
struct EngineView {
  std::string commit;
  std::string preedit;
  std::vector<std::string> candidates;
  int32_t highlighted = 0;
  int32_t page = 0;
  bool lastPage = true;
};
class RimeEngine {
 public:
  bool process(int, EngineView&) { return false; }
  void clear() {}
  uintptr_t session = 0;
};
}  // namespace wendrake::ime
