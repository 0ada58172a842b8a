// The settings window's procedure, the hub of the UI thread, and the command dispatcher.
#include <windows.h>

#include "app/app.h"

namespace wendrake::app {

// When seams supplies setTimer it replaces SetTimer. Otherwise the timer belongs to
// settingsWindow, so its WM_TIMER reaches WindowProc; without either, nothing starts.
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

// All notice expiry checks compare against this value, so a seam clock moves them together.
int64_t App::Now() const { return seams.unixNow ? seams.unixNow() : UnixNow(); }

// True only when the settings window is visible and not minimised, and either it or the notices
// window holds the foreground.
bool App::SettingsIsForeground() const {
  if (!settingsWindow || !IsWindowVisible(settingsWindow) || IsIconic(settingsWindow)) return false;
  HWND const foreground = GetForegroundWindow();
  return foreground == settingsWindow || (noticesWindow && foreground == noticesWindow);
}

LRESULT App::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A non-zero taskbarCreatedMessage arriving means the taskbar was re-created and the tray icon
  // is gone. The tray state is reset so AddTray starts its attempts afresh, unless the companion
  // is quitting.
  if (taskbarCreatedMessage != 0 && message == taskbarCreatedMessage) {
    if (!exiting.load()) {
      trayPresent = false;
      trayVersion4 = false;
      trayAttempts = 0;
      AddTray();
    }
    return 0;
  }
  switch (message) {
    case WM_SIZE:
      // A minimised window has an empty client area; laying out against it would squash every
      // control.
      if (wParam != SIZE_MINIMIZED) LayoutSettings();
      return 0;
    case WM_PAINT: PaintSettings(window); return 0;
    case WM_ERASEBKGND: return EraseWhite(window, reinterpret_cast<HDC>(wParam));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(ControlColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    case WM_DRAWITEM:
      if (!lParam) break;
      return DrawCardButton(*reinterpret_cast<DRAWITEMSTRUCT const*>(lParam));
    case WM_VSCROLL:
      // A non-zero lParam comes from a scroll bar control; only the window's own bar scrolls the
      // page.
      if (lParam != 0) break;
      ScrollSettingsBar(LOWORD(wParam));
      return 0;
    case WM_GETMINMAXINFO: LimitSizing(window, reinterpret_cast<MINMAXINFO*>(lParam), false); return 0;
    case WM_MOUSEWHEEL: ScrollSettingsWheel(wParam); return 0;
    case WM_DPICHANGED:
      if (lParam) ChangeDpi(window, HIWORD(wParam), *reinterpret_cast<RECT const*>(lParam), false);
      return 0;
    case WM_SETTINGCHANGE:
      if (wParam == SPI_SETWORKAREA) ConstrainWindow(window);
      return 0;
    case WM_DISPLAYCHANGE: ConstrainWindow(window); return 0;
    case WM_COPYDATA: return ReceiveControl(window, wParam, lParam);
    case kDrainMessage: DrainInbox(); return 0;
    case kQuitMessage: Exit(); return 0;
    case kForegroundMessage: CheckForeground(); return 0;
    case kTrayMessage: TrayCallback(wParam, lParam); return 0;
    case WM_TIMER:
      switch (wParam) {
        // Works as a one-shot timer: it is stopped at its first tick. Translation starts only
        // while the card is neither dismissed nor waiting and both automatic translation and cloud
        // learning are on.
        case kTranslateTimer:
          StopTimer(kTranslateTimer);
          if (!cardDismissed && !cardWaiting && autoTranslate && cloudLearning) StartTranslation();
          break;
        case kForegroundTimer: CheckForeground(); break;
        case kTrayTimer: AddTray(); break;
        case kReleaseTimer:
          if (releaseManager) releaseManager->tick();
          FlushReleaseBalloon();
          // Expired notices drop the cache, the button label and the open window, so the next 108
          // fetches again.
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
      // Set first, so that handlers checking it stop acting while destruction runs.
      exiting.exchange(true);
      RemoveTray();
      PostQuitMessage(0);
      return 0;
    // Closing only hides the settings window; quitting goes through command 301 and kQuitMessage.
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    case WM_COMMAND: Command(LOWORD(wParam)); return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void App::ShowUpdatePage() {
  // 122 switches the layout to the update page before the window is shown.
  Command(122);
  ShowSettings();
}

void App::Command(int id, bool fromTray) {
  switch (id) {
    case 100:
      // The box's checked state is read rather than toggled, so the field follows the box. Turning
      // cloud learning off also clears automatic translation, which depends on it.
      cloudLearning = cloudLearningBox && SendMessageW(cloudLearningBox, BM_GETCHECK, 0, 0) == BST_CHECKED;
      if (!cloudLearning) {
        autoTranslate = false;
        if (autoTranslateBox) SendMessageW(autoTranslateBox, BM_SETCHECK, BST_UNCHECKED, 0);
      }
      Invalidate(false);
      break;
    case 101:
      // Example: with cloud learning off, ticking the automatic box unticks it again and
      // autoTranslate stays false.
      if (cloudLearning && autoTranslateBox && SendMessageW(autoTranslateBox, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        autoTranslate = true;
      } else {
        autoTranslate = false;
        if (autoTranslateBox) SendMessageW(autoTranslateBox, BM_SETCHECK, BST_UNCHECKED, 0);
      }
      Invalidate(false);
      break;
    case 107:
      if (!releaseManager) {
        // The update page already shows why nothing will answer; the tray's click must not go unanswered.
        if (fromTray) ShowUpdatePage();
        break;
      }
      // Kept so the reply to this check knows whether the tray asked for it.
      updateCheckFromTray = fromTray;
      SetStatusText(updateStatusField, L"正在安全检查新版本…");
      releaseManager->checkUpdates();
      break;
    case 108:
      if (exiting.load()) break;
      // A valid, non-empty cache is shown without asking the service again.
      if (Now() < noticesValidUntil && !notices.empty()) {
        OpenNoticeWindow();
        break;
      }
      // Otherwise the stale cache is dropped, and noticesRequested records that an answer is
      // awaited.
      notices.clear();
      noticesValidUntil = 0;
      noticesRequested = true;
      noticesFromTray = fromTray;
      SetStatusText(updateStatusField, L"正在检查有效公告…");
      if (releaseManager) {
        releaseManager->checkNotices();
      } else if (fromTray) {
        // Nothing will answer; the tray's click must not go unanswered.
        SetStatusText(updateStatusField, kUpdatesNotStarted);
        ShowUpdatePage();
      }
      break;
    case 109: ConfirmInstall(); break;
    case 120:
    case 122:
      // The scroll resets because the two pages have different heights (320 and 368 scaled units
      // in LayoutSettings).
      updatePage = id == 122;
      settingsScroll = 0;
      wheelRemainder = 0;
      LayoutSettings();
      // Both tabs are repainted so their look follows the new updatePage.
      for (HWND tab : {learningTab, updateTab}) {
        if (tab) InvalidateRect(tab, nullptr, FALSE);
      }
      break;
    case 201:
    case 202:
    case 204:
    case 205:
    case 211:
    case 213:
    case 302: CardCommand(id); break;
    case 212: LookUpSelection(); break;
    case 220:
    case 221:
    case 222:
    case 223: WordCommand(id); break;
    case 203: ShowSettings(); break;
    case 200:
      StopTimer(kTranslateTimer);
      StartTranslation();
      break;
    case 300: ShowSettings(); break;
    // Posted rather than calling Exit directly, so the quit runs after the current command has
    // returned.
    case 301: PostMessageW(settingsWindow, kQuitMessage, 0, 0); break;
    default: break;
  }
}

void App::ConfirmInstall() {
  if (!releaseManager || !heldRelease || installing) return;
  // Copied before the modal box, whose message loop can run other handlers that change
  // heldRelease.
  services::release::Release const release = *heldRelease;
  std::wstring const text = L"新版本 " + Wide(release.version) + L"\r\n\r\n" + Wide(release.notes) +
                            L"\r\n\r\n下载后验证签名、SHA-256与包内容，再打开安装器。请先保存工作。现在下载并安装？";
  int const answer = MessageBoxW(settingsWindow, text.c_str(), L"言屿 · 软件更新", MB_OKCANCEL | MB_ICONINFORMATION);
  // The box runs its own message loop: the companion may have started to quit meanwhile.
  if (answer != IDOK || exiting.load() || !releaseManager || installing) return;
  // Set, and the button disabled, before install runs, so a second click cannot start another
  // download.
  installing = true;
  if (installButton) EnableWindow(installButton, FALSE);
  releaseManager->install(release);
  SetStatusText(updateStatusField, L"正在下载并校验更新包…");
}

}  // namespace wendrake::app
