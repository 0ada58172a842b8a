// The settings window's procedure, the hub of the UI thread, and the command dispatcher.
#include <windows.h>

#include "app/app.h"

namespace wendrake::app {

void App::StartTimer(UINT_PTR id, UINT milliseconds) {
  if (seams.setTimer) {
    seams.setTimer(id, milliseconds);
  } else if (settingsWindow) {
    SetTimer(settingsWindow, id, milliseconds, nullptr);
  }
}

void App::StopTimer(UINT_PTR id) {
  if (seams.killTimer) {
    seams.killTimer(id);
  } else if (settingsWindow) {
    KillTimer(settingsWindow, id);
  }
}

int64_t App::Now() const { return seams.unixNow ? seams.unixNow() : UnixNow(); }

bool App::SettingsIsForeground() const {
  if (!settingsWindow || !IsWindowVisible(settingsWindow) || IsIconic(settingsWindow)) return false;
  HWND const foreground = GetForegroundWindow();
  return foreground == settingsWindow || (noticesWindow && foreground == noticesWindow);
}

LRESULT App::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COPYDATA: return ReceiveControl(window, wParam, lParam);
    case kDrainMessage: DrainInbox(); return 0;
    case kQuitMessage: Exit(); return 0;
    case kForegroundMessage: CheckForeground(); return 0;
    case WM_TIMER:
      switch (wParam) {
        case kTranslateTimer:
          StopTimer(kTranslateTimer);
          if (!cardDismissed && !cardWaiting && autoTranslate && cloudLearning) StartTranslation();
          break;
        case kForegroundTimer: CheckForeground(); break;
        case kReleaseTimer:
          if (releaseManager) releaseManager->tick();
          FlushReleaseBalloon();
          if (noticesValidUntil != 0 && Now() >= noticesValidUntil) {
            notices.clear();
            noticesValidUntil = 0;
            if (noticesButton) SetWindowTextW(noticesButton, L"查看公告");
            if (noticesWindow) ShowWindow(noticesWindow, SW_HIDE);
          }
          break;
        default: break;
      }
      return 0;
    case WM_DESTROY:
      exiting.exchange(true);
      RemoveTray();
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    case WM_COMMAND: Command(LOWORD(wParam)); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

void App::Command(int id) {
  switch (id) {
    case 200:
      StopTimer(kTranslateTimer);
      StartTranslation();
      break;
    case 300: ShowSettings(); break;
    case 301: PostMessageW(settingsWindow, kQuitMessage, 0, 0); break;
    default: break;
  }
}

}  // namespace wendrake::app
