// The window toolkit's arithmetic and colours, shared by the companion's windows and its tests.
#pragma once

#include <windows.h>

#include <string>

namespace wendrake::app {
class App;
}

namespace wendrake::app::detail {

// The palette.
inline constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
inline constexpr COLORREF kTint = RGB(0xF6, 0xF8, 0xFB);
inline constexpr COLORREF kBorder = RGB(0xE3, 0xE8, 0xF0);
inline constexpr COLORREF kText = RGB(0x18, 0x22, 0x34);
inline constexpr COLORREF kMutedText = RGB(0x67, 0x73, 0x87);
inline constexpr COLORREF kDisabledText = RGB(0x9B, 0xA5, 0xB6);
inline constexpr COLORREF kDisabledButtonText = RGB(0x9E, 0xA9, 0xB9);
inline constexpr COLORREF kPrimary = RGB(0x25, 0x5B, 0xDB);
inline constexpr COLORREF kPrimaryHot = RGB(0x1D, 0x4D, 0xC0);
inline constexpr COLORREF kPrimaryPressed = RGB(0x18, 0x40, 0xA4);
inline constexpr COLORREF kAccent = RGB(0xEB, 0xF2, 0xFF);
inline constexpr COLORREF kPlainPressed = RGB(0xDD, 0xE9, 0xFE);

// DIPs to pixels at a DPI; a DPI of 0 counts as 96.
int Scale(int dips, UINT dpi);

// A control's text; nothing when the control does not exist.
void SetText(HWND control, std::wstring const& text);

// The App of a companion window: stored from the creation parameter on WM_NCCREATE, then read back.
App* AttachedApp(HWND window, UINT message, LPARAM lParam);

// A 14-DIP-style font of the companion at a DPI: height in DIPs, weight.
HFONT MakeFont(int heightDips, int weight, UINT dpi);

enum class ButtonRole { Plain, Primary, Accent };
struct ButtonLook {
  COLORREF fill;
  COLORREF text;
};
// The colours of an owner-drawn button from its role, its ODS_* state and whether the mouse is over it.
ButtonLook ButtonColours(ButtonRole role, UINT itemState, bool hot);

// The settings window's header and tab geometry in pixels for a client size.
struct SettingsGeometry {
  bool compact = false;
  int margin = 0;
  int innerWidth = 1;
  int contentTop = 0;
  int tabTop = 0;
  int tabLeft[2]{};
  int tabWidth[2]{};
};
SettingsGeometry ComputeSettingsGeometry(int width, int height, UINT dpi);

// The notices window's two controls in pixels for a client size.
struct NoticeGeometry {
  RECT field;   // left, top, width, height
  RECT button;  // left, top, width, height
};
NoticeGeometry ComputeNoticeGeometry(int width, int height, UINT dpi);

// The work area of a monitor, with the fallbacks of a system without monitor information.
RECT WorkArea(HMONITOR monitor);
// A window's outer size for a client area in pixels at a DPI.
SIZE OuterSize(HWND window, int clientWidth, int clientHeight, UINT dpi);
// A rectangle moved (and shrunk when it must be) into a work area; an empty work area leaves it as is.
RECT FitToWorkArea(RECT rect, RECT const& work);
// The resizing code of a client point within `border` pixels of a frameless window's edge: corners
// first, then the edges; HTNOWHERE elsewhere.
LRESULT BorderHit(POINT point, RECT const& client, int border);
// Moving the card and the word panel without activating them. Wine's DefWindowProc starts a caption
// drag only after activating the window, and its move loop then moves the window without
// SWP_NOACTIVATE; the focus hook refuses both activations, and Wine then neither moves the window nor
// leaves the foreground with the typing application, which ends the round. So WM_NCLBUTTONDOWN on the
// caption starts the move loop at once (true: handled), and every WM_WINDOWPOSCHANGING gets
// SWP_NOACTIVATE (false: DefWindowProc still runs).
bool MoveWithoutActivation(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace wendrake::app::detail
