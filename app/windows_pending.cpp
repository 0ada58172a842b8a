// The window routines that the companion's core calls and that the windows' own code provides once
// it is built: until then they do nothing, and the windows stay empty.
#include <windows.h>

#include "app/app.h"

namespace wendrake::app {

void App::LayoutWord() {}

namespace ui {

namespace {

LRESULT Pending(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW const*>(lParam)->lpCreateParams));
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

LRESULT CALLBACK WordProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Pending(window, message, wParam, lParam);
}

}  // namespace ui

}  // namespace wendrake::app
