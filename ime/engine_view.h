#pragma once

// The result of one key passed to the Rime engine, as the candidate window
// shows it.

#include <cstdint>
#include <string>
#include <vector>

namespace wendrake::ime {

struct EngineView {
  std::string commit;                   // text committed with this key, possibly empty
  std::string preedit;                  // the composition's preedit, possibly empty
  std::vector<std::string> candidates;  // at most 5 texts of the current page
  int32_t highlighted = 0;
  int32_t page = 0;
  bool lastPage = true;
};

}  // namespace wendrake::ime
