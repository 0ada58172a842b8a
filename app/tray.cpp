// The notification-area icon, its menu and the release balloons.
#include <windows.h>

#include <shellapi.h>

#include "app/app.h"
#include "app/toolkit.h"

namespace wendrake::app {

namespace detail {

void QueueBalloon(std::deque<App::Balloon>& queue, std::wstring title, std::wstring text) {
  for (auto& queued : queue) {
    if (queued.title == title) {
      queued.text = std::move(text);
      return;
    }
  }
  if (queue.size() >= 2) queue.pop_front();
  queue.push_back({std::move(title), std::move(text)});
}

bool BalloonMoment(bool inputKnown, DWORD now, DWORD lastInput, bool stateKnown, int notificationState) {
  if (!inputKnown) return false;
  // Unsigned subtraction copes with GetTickCount wrapping after 49.7 days.
  if (static_cast<DWORD>(now - lastInput) < 60000) return false;
  return stateKnown && notificationState == QUNS_ACCEPTS_NOTIFICATIONS;
}

}  // namespace detail

namespace {

NOTIFYICONDATAW Identity(App const& app) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = app.settingsWindow;
  data.uID = 1;
  if (app.hasTrayGuid) {
    data.uFlags = NIF_GUID;
    data.guidItem = app.trayGuid;
  }
  return data;
}

template <size_t N>
void Copy(wchar_t (&target)[N], std::wstring const& text, size_t limit) {
  size_t const length = std::min(text.size(), std::min(limit, N - 1));
  text.copy(target, length);
  target[length] = L'\0';
}

}  // namespace

void App::AddTray() {
  if (exiting.load()) return;
  StopTimer(kTrayTimer);
  ++trayAttempts;
  NOTIFYICONDATAW data = Identity(*this);
  data.uFlags |= NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = smallIcon;
  Copy(data.szTip, L"言屿 · 点击打开设置", 127);
  trayVersion4 = false;
  if (Shell_NotifyIconW(NIM_ADD, &data)) {
    trayPresent = true;
  } else {
    // The shell may still hold the icon from before.
    trayPresent = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    if (!trayPresent) {
      if (trayAttempts <= 4) StartTimer(kTrayTimer, 1000);
      return;
    }
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  trayVersion4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
}

void App::RemoveTray() {
  StopTimer(kTrayTimer);
  if (!trayPresent) return;
  NOTIFYICONDATAW data = Identity(*this);
  Shell_NotifyIconW(NIM_DELETE, &data);
  trayPresent = false;
  trayVersion4 = false;
}

void App::TrayCallback(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(lParam) == NIN_BALLOONUSERCLICK) {
    ShowSettings();
    return;
  }
  UINT const event = trayVersion4 ? LOWORD(lParam) : static_cast<UINT>(lParam);
  UINT const id = trayVersion4 ? HIWORD(lParam) : static_cast<UINT>(wParam);
  // The shell knows an icon added with its GUID by the GUID alone and ignores its uID, so the id it
  // reports for it is not promised to be 1.
  if (!hasTrayGuid && id != 1) return;
  if (event == NIN_SELECT || event == NIN_KEYSELECT) {
    Command(300);
  } else if (trayVersion4) {
    if (event == WM_CONTEXTMENU) TrayMenu();
  } else if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK) {
    Command(300);
  } else if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
    TrayMenu();
  }
}

void App::TrayMenu() {
  HMENU const menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, 300, L"言屿设置");
  AppendMenuW(menu, MF_STRING, 107, L"检查更新");
  AppendMenuW(menu, MF_STRING, 108, L"查看公告");
  UINT const restore = !cloudLearning ? MF_GRAYED : cardDismissed ? 0 : MF_CHECKED;
  AppendMenuW(menu, MF_STRING | restore, 302, L"恢复翻译卡片");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 301, L"退出言屿");
  NOTIFYICONIDENTIFIER icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = settingsWindow;
  icon.uID = 1;
  if (hasTrayGuid) icon.guidItem = trayGuid;
  RECT rect{};
  POINT point{};
  if (SUCCEEDED(Shell_NotifyIconGetRect(&icon, &rect))) {
    point = {rect.left, rect.bottom};
  } else {
    GetCursorPos(&point);
  }
  SetForegroundWindow(settingsWindow);
  int const chosen = static_cast<int>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, point.x, point.y, 0, settingsWindow, nullptr));
  DestroyMenu(menu);
  if (chosen != 0) {
    Command(chosen, true);
  } else {
    NOTIFYICONDATAW data = Identity(*this);
    Shell_NotifyIconW(NIM_SETFOCUS, &data);
  }
  PostMessageW(settingsWindow, WM_NULL, 0, 0);
}

void App::ReleaseBalloon(std::wstring title, std::wstring text) {
  if (exiting.load()) return;
  detail::QueueBalloon(balloons, std::move(title), std::move(text));
  FlushReleaseBalloon();
}

void App::FlushReleaseBalloon() {
  if (exiting.load() || !trayPresent || balloons.empty()) return;
  LASTINPUTINFO input{};
  input.cbSize = sizeof input;
  bool const inputKnown = GetLastInputInfo(&input) != FALSE;
  QUERY_USER_NOTIFICATION_STATE state{};
  bool const stateKnown = SUCCEEDED(SHQueryUserNotificationState(&state));
  if (!detail::BalloonMoment(inputKnown, GetTickCount(), input.dwTime, stateKnown, state)) return;
  NOTIFYICONDATAW data = Identity(*this);
  data.uFlags |= NIF_INFO;
  data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  Copy(data.szInfoTitle, balloons.front().title, 63);
  Copy(data.szInfo, balloons.front().text, 255);
  if (Shell_NotifyIconW(NIM_MODIFY, &data)) balloons.pop_front();
}

}  // namespace wendrake::app
