#pragma once
// TEMPORARY stand-in until the candidate window lands on main; never shows anything.
#include <windows.h>
namespace wendrake::ime {
class CandidateWindow {
 public:
  void hide() {}
  HWND hwnd = nullptr;
};
}  // namespace wendrake::ime
