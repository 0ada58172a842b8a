// The learning card: its controls, modes, layout, placement, hit tests, wheel, edit fields and the
// commands of its buttons.
#include "app/card.h"

#include <windows.h>
#include <windowsx.h>

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "app/app.h"
#include "app/favourites.h"
#include "app/lookup.h"
#include "app/toolkit.h"
#include "common/handles.h"

namespace wendrake::app {

namespace ui {

CardLayout CalculateCardLayout(int width, int height, unsigned dpi, CardMode mode, bool fullButtons) {
  unsigned const scale = dpi == 0 ? 96u : dpi;
  // n DIPs rounded half up, unlike the windows' MulDiv, so that the layout is exact integer arithmetic.
  auto const s = [scale](unsigned dips) { return static_cast<int32_t>((dips * scale + 48u) / 96u); };
  int32_t const w = std::max(0, width);
  int32_t const h = std::max(0, height);
  CardLayout layout;
  if (mode == CardMode::Pill) {
    int32_t const padX = std::min(w / 4, s(8));
    int32_t const padY = std::min(h / 4, s(6));
    layout.buttonCount = 1;
    layout.buttonRects[0] = {padX, padY, w - 2 * padX, h - 2 * padY};
    return layout;
  }
  bool const expanded = mode == CardMode::Expanded;
  int32_t const count = fullButtons ? (expanded ? 8 : 5) : (expanded ? 6 : 4);
  layout.buttonCount = count;
  int32_t const pad = std::min(std::min(w, h) / 4, s(12));
  int32_t const inner = std::max(0, w - 2 * pad);
  int32_t const hGap = std::min(inner / 12, s(6));
  int32_t const vGap = std::min(h / 24, s(6));
  int32_t const minButton = s(58);
  auto const fits = [&](int32_t columns) { return inner >= columns * minButton + (columns - 1) * hGap; };
  int32_t columns = 1;
  if (fits(count)) {
    columns = count;
  } else if (fullButtons && fits(4)) {
    columns = 4;
  } else if (!fullButtons && expanded && fits(3)) {
    columns = 3;
  } else if (fits(2)) {
    columns = 2;
  }
  int32_t const rows = (count + columns - 1) / columns;
  int32_t const buttonHeight = std::min(std::max(0, (h - 2 * pad - (rows - 1) * vGap) / rows), s(24));
  int32_t const buttonsTop = std::max(pad, h - pad - rows * buttonHeight - (rows - 1) * vGap);
  int32_t const rowWidth = std::max(0, inner - (columns - 1) * hGap);
  for (int32_t i = 0; i < count; ++i) {
    int32_t const c = i % columns;
    int32_t const r = i / columns;
    int32_t const left = c * rowWidth / columns;
    layout.buttonRects[i] = {pad + c * hGap + left, buttonsTop + r * (buttonHeight + vGap),
                             (c + 1) * rowWidth / columns - left, buttonHeight};
  }
  int32_t const noteHeight = std::min(std::max(0, buttonsTop - pad - vGap), s(expanded ? 28 : 18));
  layout.noteRect = {pad, std::max(pad, buttonsTop - vGap - noteHeight), inner, noteHeight};
  int32_t const titleHeight = std::min(std::max(0, layout.noteRect.y - pad - vGap), s(18));
  layout.titleRect = {pad, pad, inner, titleHeight};
  if (mode == CardMode::Waiting) return layout;

  int32_t const top = pad + vGap + titleHeight;
  int32_t const avail = std::max(layout.noteRect.y - vGap, top) - top;
  int32_t const gap2 = std::min(vGap, avail / 8);
  if (!expanded) {
    int32_t const sourceHeight = std::min(avail / 4, s(32));
    int32_t const translationHeight = std::max(0, avail - gap2 - sourceHeight);
    layout.translationRect = {pad, top, inner, translationHeight};
    layout.sourceRect = {pad, top + translationHeight + gap2, inner, sourceHeight};
    return layout;
  }
  int32_t const labelHeight = std::min(avail / 8, s(18));
  int32_t const rest = std::max(0, avail - labelHeight - 2 * gap2);
  int32_t const sourceHeight = 2 * rest / 5;
  int32_t const translationHeight = rest - sourceHeight;
  layout.translationRect = {pad, top, inner, translationHeight};
  layout.sourceLabelRect = {pad, top + translationHeight + gap2, inner, labelHeight};
  layout.sourceRect = {pad, layout.sourceLabelRect.y + labelHeight + gap2, inner, sourceHeight};
  return layout;
}

LRESULT CALLBACK CardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  App* const app = detail::AttachedApp(window, message, lParam);
  if (!app) return DefWindowProcW(window, message, wParam, lParam);
  return app->LearningProc(window, message, wParam, lParam);
}

}  // namespace ui

namespace {

constexpr UINT_PTR kFieldSubclass = 1;
constexpr size_t kShortTranslationBytes = 80;
constexpr wchar_t kDismissedPill[] = L"言屿 · 展开";
constexpr wchar_t kWaitingPill[] = L"言屿 · 待输入";

void Show(HWND control, bool shown) {
  if (control) ShowWindow(control, shown ? SW_SHOWNOACTIVATE : SW_HIDE);
}

// A popup menu's window (the system class "#32768") of this thread.
bool IsOwnMenuWindow(HWND window) {
  wchar_t name[8]{};
  return window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId() &&
         GetClassNameW(window, name, 8) == 6 && std::wcscmp(name, L"#32768") == 0;
}

LRESULT CALLBACK MenuMouseHook(int code, WPARAM message, LPARAM lParam) {
  if (code == HC_ACTION) {
    auto const* event = reinterpret_cast<MSLLHOOKSTRUCT const*>(lParam);
    bool const press = message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
                       message == WM_XBUTTONDOWN;
    if (press && !IsOwnMenuWindow(WindowFromPoint(event->pt))) EndMenu();
  }
  return CallNextHookEx(nullptr, code, message, lParam);
}

LRESULT CALLBACK MenuKeyHook(int code, WPARAM message, LPARAM lParam) {
  if (code == HC_ACTION && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) &&
      reinterpret_cast<KBDLLHOOKSTRUCT const*>(lParam)->vkCode == VK_ESCAPE) {
    EndMenu();
  }
  return CallNextHookEx(nullptr, code, message, lParam);
}

// The card and the word panel never have the foreground, and a menu whose owner is not the
// foreground window stays open on a click outside it, while Esc goes to the application in front.
// While a field's menu is open, these hooks end it on a button pressed outside the menu's windows or
// on Esc, and pass the input on to where it was going.
struct OutsideInputEndsMenu {
  common::HookHandle mouse{SetWindowsHookExW(WH_MOUSE_LL, MenuMouseHook, GetModuleHandleW(nullptr), 0)};
  common::HookHandle keyboard{SetWindowsHookExW(WH_KEYBOARD_LL, MenuKeyHook, GetModuleHandleW(nullptr), 0)};
};

}  // namespace

void App::CreateCardControls() {
  HWND const c = card;
  DWORD const field = ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL;
  // The fields never have the focus (FocusHook), and an edit without it hides its selection.
  DWORD const selectable = field | ES_NOHIDESEL;
  sourceLabel = Control(c, L"STATIC", L"本轮原文", 0, 210);
  sourceField = Control(c, L"EDIT", L"", selectable, 207);
  cardTitle = Control(c, L"STATIC", L"言屿", 0, 206);
  translationField = Control(c, L"EDIT", L"", selectable, 208);
  noteField = Control(c, L"EDIT", L"", field, 209);
  translateButton = Control(c, L"BUTTON", L"翻译", BS_OWNERDRAW, 200);
  readButton = Control(c, L"BUTTON", L"朗读", BS_OWNERDRAW, 211);
  lookupButton = Control(c, L"BUTTON", L"查词", BS_OWNERDRAW, 212);
  copyButton = Control(c, L"BUTTON", L"复制", BS_OWNERDRAW, 201);
  favouriteButton = Control(c, L"BUTTON", L"收藏", BS_OWNERDRAW, 202);
  expandButton = Control(c, L"BUTTON", L"展开", BS_OWNERDRAW, 204);
  settingsButton = Control(c, L"BUTTON", L"设置", BS_OWNERDRAW, 203);
  collapseButton = Control(c, L"BUTTON", L"收起", BS_OWNERDRAW, 205);
  pillButton = Control(c, L"BUTTON", kDismissedPill, BS_OWNERDRAW, 213);
  for (HWND edit : {sourceField, translationField, noteField}) SubclassLearningField(edit);
  // Control() gives the card's children its fonts only once they exist, and no WM_DPICHANGED comes
  // before the first placement (Wine never sends one), so they are made here.
  SetFont(card, cardDpi, cardFont);
  LayoutLearning();
  SizeForClient(card, 400, 92, cardDpi);
  ApplyCardChrome();
}

bool App::IsLearningWindow(HWND window) const {
  for (; window; window = GetParent(window)) {
    if ((card && window == card) || (wordPanel && window == wordPanel)) return true;
    if (!(GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD)) return false;
  }
  return false;
}

// The edits and buttons take the focus when pressed, and the focus activates their window however it
// answers WM_MOUSEACTIVATE. Under Wine that moves the foreground to the desktop window, so a click on
// a word ended the very round it was to explain; the focus is therefore refused to them.
LRESULT CALLBACK App::FocusHook(int code, WPARAM wParam, LPARAM lParam) {
  App const* const app = activeApp_;
  if (app && (code == HCBT_SETFOCUS || code == HCBT_ACTIVATE) && app->IsLearningWindow(reinterpret_cast<HWND>(wParam))) {
    return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void App::SubclassLearningField(HWND field) {
  if (field) SetWindowSubclass(field, LearningEditProc, kFieldSubclass, reinterpret_cast<DWORD_PTR>(this));
}

void App::LayoutLearning() {
  if (!card || !sourceLabel) return;
  bool const pill = cardDismissed || cardWaiting;
  ui::CardMode const mode = pill                         ? ui::CardMode::Pill
                            : cardExpanded               ? ui::CardMode::Expanded
                            : !round.translation.empty() ? ui::CardMode::Translated
                                                         : ui::CardMode::Waiting;
  RECT client{};
  GetClientRect(card, &client);
  ui::CardLayout const layout = ui::CalculateCardLayout(client.right, client.bottom, cardDpi, mode, true);
  auto const put = [this](HWND control, ui::CardRect const& rect) {
    Place(control, rect.x, rect.y, rect.width, rect.height);
  };
  put(cardTitle, layout.titleRect);
  put(translationField, layout.translationRect);
  put(sourceLabel, layout.sourceLabelRect);
  put(sourceField, layout.sourceRect);
  put(noteField, layout.noteRect);
  // Every button but the pill's, in the expanded card's order.
  HWND const buttons[] = {translateButton, copyButton,   favouriteButton, readButton,
                          lookupButton,    expandButton, settingsButton,  collapseButton};
  if (pill) {
    for (HWND button : buttons) Show(button, false);
    SetWindowTextW(pillButton, cardDismissed ? kDismissedPill : kWaitingPill);
    put(pillButton, layout.buttonRects[0]);
    RedrawWindow(card, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    return;
  }
  Show(pillButton, false);
  bool const expanded = mode == ui::CardMode::Expanded;
  Show(translateButton, mode != ui::CardMode::Translated);
  Show(copyButton, mode != ui::CardMode::Waiting);
  Show(favouriteButton, expanded);
  Show(lookupButton, expanded);
  // The mode's buttons in layout order, exactly the layout's count.
  HWND const waiting[] = {translateButton, readButton, expandButton, settingsButton, collapseButton};
  HWND const translated[] = {copyButton, readButton, expandButton, settingsButton, collapseButton};
  HWND const* const shown = expanded ? buttons : mode == ui::CardMode::Waiting ? waiting : translated;
  for (int i = 0; i < layout.buttonCount; ++i) put(shown[i], layout.buttonRects[i]);
  SetWindowTextW(expandButton, expanded ? L"简洁" : L"展开");
  SetWindowTextW(cardTitle, mode == ui::CardMode::Waiting ? L"言屿" : L"言屿 · 英文表达");
  for (HWND field : {translationField, sourceField, noteField}) UpdateCardScrollBar(field);
  InvalidateRect(card, nullptr, FALSE);
}

void App::RefreshCard() {
  if (!card) return;
  bool const pill = cardDismissed || cardWaiting;
  // A newer input still waiting in the inbox keeps a hidden card down, but not a shown one: that input
  // refreshes it a moment later, and hiding it until then would flicker and bring it up again over the
  // candidates of the application typed in.
  bool const newerWaits = inputSerial.load() != drainedSerial;
  bool const fullCard = round.source.processId != 0 && SourceIsForeground(round.source) && !round.text.empty() &&
                        cloudLearning && !cardDismissed && (!newerWaits || IsWindowVisible(card));
  if (!cloudLearning || !(pill || fullCard)) {
    ShowWindow(card, SW_HIDE);
    return;
  }
  LayoutLearning();
  HMONITOR const monitor =
      cardPlaced ? MonitorFromWindow(card, MONITOR_DEFAULTTONEAREST) : MonitorFromPoint(inputPoint, MONITOR_DEFAULTTONEAREST);
  RECT const work = detail::WorkArea(monitor);
  if (!cardPlaced) {
    // On the caret's monitor first, so that the card takes that monitor's DPI before it is sized.
    SetWindowPos(card, nullptr, work.left, work.top, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
    UINT dpi = GetDpiForWindow(card);
    if (dpi == 0) dpi = 96;
    if (dpi != cardDpi) {
      cardDpi = dpi;
      SetFont(card, cardDpi, cardFont);
    }
  }
  SIZE dips{400, 92};
  if (pill) {
    dips = {112, 36};
  } else if (cardExpanded) {
    dips = expandedSize;
  } else if (!round.translation.empty()) {
    dips.cy = round.translation.size() <= kShortTranslationBytes ? 176 : 224;
  }
  int const width = detail::Scale(dips.cx, cardDpi);
  int const height = detail::Scale(dips.cy, cardDpi);
  int const margin = detail::Scale(16, cardDpi);
  POINT corner{work.right - margin, work.bottom - margin};
  RECT current{};
  if (cardPlaced && GetWindowRect(card, &current)) corner = {current.right, current.bottom};
  RECT const wanted =
      detail::FitToWorkArea({corner.x - width, corner.y - height, corner.x, corner.y}, work);
  // Raised to the top of the top-most windows only when it comes up. A card that is already shown keeps
  // its place: the text service raises its candidates before it sends a key's packet, and raising the
  // card for that packet would put it over the candidates wherever the two overlap.
  bool const shown = IsWindowVisible(card) != FALSE;
  SetWindowPos(card, shown ? nullptr : HWND_TOPMOST, wanted.left, wanted.top, wanted.right - wanted.left,
               wanted.bottom - wanted.top, SWP_SHOWWINDOW | SWP_NOACTIVATE | (shown ? SWP_NOZORDER : 0));
  cardPlaced = true;
  LayoutLearning();
}

void App::DismissCard() {
  dismissSerial = inputSerial.load();
  StopTimer(kTranslateTimer);
  retryTranslation = false;
  cardWaiting = false;
  cardDismissed = true;
  CloseDefinition();
  StopSpeech();
  RefreshCard();
}

void App::CardCommand(int id) {
  switch (id) {
    case 201: CopyTranslation(); break;
    case 202:
      SetStatusText(noteField, SaveFavourite(round.text, round.translation, userSid) ? kFavouriteSaved : kFavouriteFailed);
      break;
    case 211: PlaySpeech(Wide(round.translation), 1, round.Ticket(), drainedSerial); break;
    case 204:
      cardExpanded = !cardExpanded;
      RefreshCard();
      break;
    case 205: DismissCard(); break;
    case 213: {
      // The pill of a live round brings the full card back; otherwise it waits for the next input.
      bool const live = !round.text.empty() && round.source.processId != 0 && SourceIsForeground(round.source);
      dismissSerial = inputSerial.load();
      if (!live || dismissSerial != drainedSerial) {
        Invalidate(true);
        cardWaiting = true;
      } else {
        cardWaiting = false;
      }
      cardDismissed = false;
      UpdateControls();
      break;
    }
    case 302:
      dismissSerial = inputSerial.load();
      Invalidate(true);
      cardDismissed = false;
      cardWaiting = true;
      UpdateControls();
      break;
    default: break;
  }
}

void App::LookUpSelection() {
  DWORD start = 0;
  DWORD end = 0;
  if (translationField) {
    SendMessageW(translationField, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  }
  learning::Selection const selection = learning::BoundSelection(Wide(round.translation), start, end);
  if (selection.length == 0) {
    SetStatusText(noteField, L"点一下英文单词，或选中词组后右键查词。");
    return;
  }
  OpenDefinition(translationField, selection);
}

void App::CopyTranslation() {
  std::wstring const text = Wide(round.translation);
  bool copied = false;
  if (!text.empty() && OpenClipboard(card)) {
    size_t const bytes = (text.size() + 1) * sizeof(wchar_t);
    common::GlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE, bytes));
    if (void* const target = memory ? GlobalLock(memory.get()) : nullptr) {
      std::memcpy(target, text.c_str(), bytes);
      GlobalUnlock(memory.get());
      // The clipboard owns the block only once SetClipboardData has taken it.
      if (EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory.get())) {
        memory.release();
        copied = true;
      }
    }
    CloseClipboard();
  }
  SetStatusText(noteField, copied ? L"译文已复制。" : L"无法复制译文，请稍后再试。");
}

void App::RememberLearningSize() {
  cardPlaced = true;
  if (cardDismissed || cardWaiting || !cardExpanded || !card) return;
  RECT client{};
  if (!GetClientRect(card, &client)) return;
  int const dpi = static_cast<int>(cardDpi ? cardDpi : 96);
  expandedSize = {std::max(1, MulDiv(client.right, 96, dpi)), std::max(1, MulDiv(client.bottom, 96, dpi))};
}

LRESULT App::CardHitTest(HWND window, LPARAM lParam) {
  POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(window, &point);
  if (cardDismissed || cardWaiting) {
    RECT pill{};
    if (pillButton && GetWindowRect(pillButton, &pill)) MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&pill), 2);
    return PtInRect(&pill, point) ? HTCLIENT : HTCAPTION;
  }
  if (cardExpanded) {
    RECT client{};
    GetClientRect(window, &client);
    LRESULT const edge = detail::BorderHit(point, client, detail::Scale(6, cardDpi));
    if (edge != HTNOWHERE) return edge;
  }
  return point.y < detail::Scale(32, cardDpi) ? HTCAPTION : HTCLIENT;
}

void App::ScrollLearningAtPoint(WPARAM wParam, LPARAM lParam) {
  POINT const point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  auto const contains = [&point](HWND field) {
    RECT rect{};
    return field && GetWindowRect(field, &rect) && PtInRect(&rect, point);
  };
  HWND field = translationField;
  if (contains(sourceField)) {
    field = sourceField;
  } else if (!contains(translationField) && contains(noteField)) {
    field = noteField;
  }
  ScrollLearning(field, wParam);
}

void App::ScrollLearning(HWND field, WPARAM wParam) {
  if (!field) return;
  int& remainder = field == sourceField ? sourceWheelRemainder
                   : field == noteField ? noteWheelRemainder
                                        : translationWheelRemainder;
  int const delta = GET_WHEEL_DELTA_WPARAM(wParam) + remainder;
  remainder = delta % WHEEL_DELTA;
  if (delta > -WHEEL_DELTA && delta < WHEEL_DELTA) return;
  UINT lines = 3;
  if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
  if (lines == 0) return;
  int const notches = delta / WHEEL_DELTA;
  if (lines == WHEEL_PAGESCROLL) {
    int const pages = std::min(std::max(1, std::abs(notches)), 8);
    for (int i = 0; i < pages; ++i) SendMessageW(field, EM_SCROLL, delta >= WHEEL_DELTA ? SB_PAGEUP : SB_PAGEDOWN, 0);
    return;
  }
  SendMessageW(field, EM_LINESCROLL, 0, -notches * static_cast<int>(std::min(lines, 100u)));
}

void App::PaintCard(HWND window) {
  PAINTSTRUCT paint{};
  HDC const dc = BeginPaint(window, &paint);
  if (!dc) return;
  RECT client{};
  GetClientRect(window, &client);
  FillRect(dc, &client, whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  common::GdiHandle const pen(CreatePen(PS_SOLID, 1, detail::kBorder));
  HGDIOBJ const oldPen = pen ? SelectObject(dc, pen.get()) : nullptr;
  HGDIOBJ const oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  int const corner = detail::Scale(16, cardDpi);
  RoundRect(dc, 0, 0, client.right, client.bottom, corner, corner);
  SelectObject(dc, oldBrush);
  if (oldPen) SelectObject(dc, oldPen);
  EndPaint(window, &paint);
}

LRESULT App::LearningProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (detail::MoveWithoutActivation(window, message, wParam, lParam)) return 0;
  switch (message) {
    // The whole window is client area: the thick frame only serves resizing. CreateWindowEx asks with
    // wParam FALSE, and a later SetWindowPos of the same size does not ask again, so both are answered.
    case WM_NCCALCSIZE: return 0;
    case WM_PAINT: PaintCard(window); return 0;
    case WM_ERASEBKGND: return EraseWhite(window, reinterpret_cast<HDC>(wParam));
    case WM_NCHITTEST: return CardHitTest(window, lParam);
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(ControlColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    case WM_DRAWITEM:
      if (!lParam) break;
      return DrawCardButton(*reinterpret_cast<DRAWITEMSTRUCT const*>(lParam));
    case WM_SIZE: LayoutLearning(); return 0;
    case WM_GETMINMAXINFO: LimitSizing(window, reinterpret_cast<MINMAXINFO*>(lParam), true); return 0;
    case WM_EXITSIZEMOVE: RememberLearningSize(); return 0;
    case WM_DPICHANGED:
      if (lParam) ChangeDpi(window, HIWORD(wParam), *reinterpret_cast<RECT const*>(lParam), true);
      return 0;
    case WM_THEMECHANGED:
      ApplyCardChrome();
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_SETTINGCHANGE:
      if (wParam == SPI_SETWORKAREA) ConstrainWindow(window);
      return 0;
    case WM_DISPLAYCHANGE: ConstrainWindow(window); return 0;
    case WM_CLOSE: DismissCard(); return 0;
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_COMMAND: Command(LOWORD(wParam)); return 0;
    case WM_MOUSEWHEEL: ScrollLearningAtPoint(wParam, lParam); return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK App::LearningEditProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                       DWORD_PTR data) {
  auto* const app = reinterpret_cast<App*>(data);
  switch (message) {
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_LBUTTONUP: {
      LRESULT const result = DefSubclassProc(field, message, wParam, lParam);
      if (field != app->translationField) return result;
      DWORD start = 0;
      DWORD end = 0;
      SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      if (start != end) return result;
      auto const position = LOWORD(SendMessageW(field, EM_CHARFROMPOS, 0, lParam));
      learning::Selection const word = learning::WordAt(Wide(app->round.translation), position);
      if (word.length == 0) return result;
      SendMessageW(field, EM_SETSEL, static_cast<WPARAM>(word.start), static_cast<LPARAM>(word.start + word.length));
      app->OpenDefinition(field, word);
      return result;
    }
    case WM_CONTEXTMENU: {
      OutsideInputEndsMenu const ending;
      if (field != app->translationField && field != app->sourceField) {
        return DefSubclassProc(field, message, wParam, lParam);
      }
      DWORD start = 0;
      DWORD end = 0;
      SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      auto const fieldText = [app, field] {
        return Wide(field == app->translationField ? app->round.translation : app->round.text);
      };
      std::wstring const text = fieldText();
      learning::Selection const selection = learning::BoundSelection(text, start, end);
      if (selection.length == 0) return DefSubclassProc(field, message, wParam, lParam);  // the edit's own menu
      // The menu runs its own message loop, in which a packet may start another round (or a retried
      // translation replace the text): the choice then no longer belongs to the selection.
      TranslationTicket const ticket = app->round.Ticket();
      POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (lParam == -1) GetCursorPos(&point);
      HMENU const menu = CreatePopupMenu();
      if (!menu) return 0;
      AppendMenuW(menu, MF_STRING, 212, L"言屿：查看单词 / 词组释义");
      int const chosen = static_cast<int>(
          TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, point.x, point.y, 0, app->card, nullptr));
      DestroyMenu(menu);
      if (chosen == 212 && app->round.IsCurrent(ticket) && fieldText() == text) {
        app->OpenDefinition(field, selection);
      }
      return 0;
    }
    case WM_MOUSEWHEEL: app->ScrollLearning(field, wParam); return 0;
    case WM_NCDESTROY: RemoveWindowSubclass(field, LearningEditProc, kFieldSubclass); break;
    default: break;
  }
  return DefSubclassProc(field, message, wParam, lParam);
}

}  // namespace wendrake::app
