// The word panel: its window and controls, opening it for a selection, its commands and its layout,
// placement and display of a local meaning.
#include "app/word_panel.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/toolkit.h"

namespace wendrake::app {

namespace {

// Placeholder that OpenDefinition puts in the meaning field on every opening, before the Lookup
// job it queues at its end has run.
constexpr wchar_t kLookingUp[] = L"正在查询本机词典…";
// Set both when the panel is created and again on every opening, so a heading changed during an
// earlier opening does not carry over.
constexpr wchar_t kLocalHeading[] = L"本机常见义 · 未按语境筛选";
// Put in the AI note field on every opening; case 222 of WordCommand replaces it while an AI
// request is pending.
constexpr wchar_t kOfflineNote[] = L"本机查询不联网。开启云端学习后可点「AI 语境释义」。";

}  // namespace

// Expects wordPanel to exist already. The four button ids 220 to 223 given here are the ones
// WordCommand switches on. The font is set before the first layout so that the controls are placed
// with it.
void App::CreateWordPanel() {
  HWND const p = wordPanel;
  DWORD const field = ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL;
  wordTitle = Control(p, L"STATIC", L"查词", SS_NOPREFIX | SS_ENDELLIPSIS, 0);
  wordHeading = Control(p, L"STATIC", kLocalHeading, 0, 0);
  meaningField = Control(p, L"EDIT", L"", field, 0);
  sentenceLabel = Control(p, L"STATIC", L"所在句子", 0, 0);
  sentenceField = Control(p, L"EDIT", L"", field, 0);
  aiNoteField = Control(p, L"EDIT", L"", field, 0);
  readWordButton = Control(p, L"BUTTON", L"读单词", 0, 220);
  readSentenceButton = Control(p, L"BUTTON", L"读整句", 0, 221);
  aiButton = Control(p, L"BUTTON", L"AI 语境释义", 0, 222);
  closeButton = Control(p, L"BUTTON", L"关闭", 0, 223);
  // These are the three read-only, scrolling fields; LayoutWord refreshes the scroll bars of the
  // same three after every resize.
  for (HWND edit : {meaningField, sentenceField, aiNoteField}) SubclassLearningField(edit);
  SetWordFont();
  LayoutWord();
  ApplyCardChrome();
}

// Hides the panel but does not stop speech: the close button and WM_CLOSE call StopSpeech
// themselves after this.
void App::CloseDefinition() {
  ++definitionGeneration;  // queued lookups and definitions of this panel are stale now
  definitionOpen = false;
  definitionPending = false;
  definitionWord.clear();
  definitionSentence.clear();
  // Selection and ticket go back to their defaults, so a later command cannot match them to a
  // round.
  definitionSelection = {};
  definitionTicket = {};
  if (wordPanel) ShowWindow(wordPanel, SW_HIDE);
}

// Opens only for a non-empty selection, with the panel created, the round ready, every input
// drained (inputSerial equal to drainedSerial) and the round's source in front. Any other state
// returns without touching an open panel.
void App::OpenDefinition(HWND field, learning::Selection selection) {
  if (selection.length == 0 || !wordPanel || !RoundReady() || inputSerial != drainedSerial ||
      !SourceIsForeground(round.source)) {
    return;
  }
  if (field != translationField && field != sourceField) return;
  std::wstring const translation = Wide(round.translation);
  std::wstring const chinese = Wide(round.text);
  // A reference to one of the two locals above, both of which live until the function returns.
  std::wstring const& text = field == translationField ? translation : chinese;
  learning::Selection const bounded =
      learning::BoundSelection(text, selection.start, selection.start + selection.length);
  // A selection that BoundSelection reduces to zero length leaves any panel already open as it is.
  if (bounded.length == 0) return;

  // Closing first bumps definitionGeneration, so any job queued for the previous word is stale
  // before the new state is filled in.
  CloseDefinition();
  StopSpeech();
  definitionOpen = true;
  definitionTicket = round.Ticket();
  definitionSerial = drainedSerial;
  definitionSelection = bounded;
  definitionWord = text.substr(static_cast<size_t>(bounded.start), static_cast<size_t>(bounded.length));
  // For a word from the source field the sentence stays empty after CloseDefinition, so case 222
  // of WordCommand returns at once for it.
  if (field == translationField) definitionSentence = translation;

  detail::SetText(wordTitle, definitionWord);
  detail::SetText(meaningField, kLookingUp);
  detail::SetText(wordHeading, kLocalHeading);
  // The sentence field shows the translation and the Chinese text on two lines, whichever field
  // the word came from.
  detail::SetText(sentenceField, translation + L"\r\n" + chinese);
  detail::SetText(aiNoteField, kOfflineNote);

  RECT cardRect{};
  GetWindowRect(card, &cardRect);
  RECT const work = detail::WorkArea(MonitorFromWindow(card, MONITOR_DEFAULTTONEAREST));
  // The rectangle is computed at the card's DPI, not the panel's, because the panel is placed
  // against the card.
  RECT const placed = ui::PlaceWordPanel(cardRect, work, cardDpi);
  // HWND_TOPMOST together with SWP_NOACTIVATE shows the panel above other windows without taking
  // activation from the window in front.
  SetWindowPos(wordPanel, HWND_TOPMOST, placed.left, placed.top, placed.right - placed.left,
               placed.bottom - placed.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // Font and layout run again once the window has its final size and position.
  SetWordFont();
  LayoutWord();
  UpdateControls();

  // The job carries the ticket, serial and generation of this opening, so its result can be told
  // apart from one belonging to a later opening.
  Job job;
  job.kind = Job::Lookup;
  job.word = definitionWord;
  job.ticket = definitionTicket;
  job.inputSerial = definitionSerial;
  job.definitionGeneration = definitionGeneration;
  Queue(std::move(job));
}

void App::WordCommand(int id) {
  switch (id) {
    // PlaySpeech reads only for the current round, with no newer input and its source in front.
    case 220: PlaySpeech(definitionWord, 2, definitionTicket, definitionSerial); break;
    // definitionSentence is empty when the word came from the source field.
    case 221: PlaySpeech(definitionSentence, 3, definitionTicket, definitionSerial); break;
    // Asks only while the ticket's round is current, its source is in front, there is a sentence,
    // cloud learning is on and no request is pending. Because definitionPending is set before
    // queueing, a second press is ignored until CloseDefinition clears it.
    case 222: {
      if (!round.IsCurrent(definitionTicket) || !SourceIsForeground(definitionTicket.source) ||
          definitionSentence.empty() || !cloudLearning || definitionPending) {
        return;
      }
      definitionPending = true;
      Job job;
      job.kind = Job::Define;
      job.sentence = definitionSentence;
      // The selection's offsets point into the translation text, which is exactly what
      // definitionSentence holds.
      job.selectionStart = definitionSelection.start;
      job.selectionLength = definitionSelection.length;
      job.ticket = definitionTicket;
      job.inputSerial = definitionSerial;
      job.definitionGeneration = definitionGeneration;
      Queue(std::move(job));
      detail::SetText(aiNoteField, L"正在查询句中释义…");
      UpdateControls();
      break;
    }
    case 223:
      CloseDefinition();
      StopSpeech();
      break;
    default: break;
  }
}

// The early return covers WM_SIZE messages that arrive during creation, before CreateWordPanel has
// made the controls.
void App::LayoutWord() {
  if (!wordPanel || !wordTitle) return;
  RECT client{};
  GetClientRect(wordPanel, &client);
  ui::WordLayout const layout = ui::CalculateWordLayout(client.right, client.bottom, GetDpiForWindow(wordPanel));
  auto const put = [this](HWND control, ui::CardRect const& rect) {
    Place(control, rect.x, rect.y, rect.width, rect.height);
  };
  put(wordTitle, layout.titleRect);
  put(wordHeading, layout.headingRect);
  put(meaningField, layout.meaningRect);
  put(sentenceLabel, layout.sentenceLabelRect);  // zero, and so hidden, below 330 DIPs
  put(sentenceField, layout.sentenceRect);
  put(aiNoteField, layout.noteRect);
  put(closeButton, layout.closeRect);
  put(readWordButton, layout.readWordRect);
  put(readSentenceButton, layout.readSentenceRect);
  put(aiButton, layout.aiRect);
  // The fields have just changed size, so their scroll bars are recomputed for the new heights.
  for (HWND field : {meaningField, sentenceField, aiNoteField}) UpdateCardScrollBar(field);
  InvalidateRect(wordPanel, nullptr, FALSE);  // the sentence box follows its field
}

// Draws the white rounded card, then a tinted rounded box around the sentence field. The box is
// inflated 8 DIPs on each side horizontally, which brings it back to the full inner width that the
// layout narrowed the field from.
void App::PaintWord(HWND window) {
  PAINTSTRUCT paint{};
  HDC const dc = BeginPaint(window, &paint);
  if (!dc) return;
  UINT const dpi = GetDpiForWindow(window);
  RECT client{};
  GetClientRect(window, &client);
  // Falls back to the system window colour when whiteBrush is null.
  FillRect(dc, &client, whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  RoundedPanel(dc, client, detail::kWhite, detail::kBorder, dpi);
  if (sentenceField && IsWindowVisible(sentenceField)) {
    RECT box{};
    GetWindowRect(sentenceField, &box);
    // Passing two points converts both corners of the screen rectangle into the panel's client
    // coordinates.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&box), 2);
    InflateRect(&box, detail::Scale(8, dpi), detail::Scale(6, dpi));
    RoundedPanel(dc, box, detail::kTint, detail::kTint, dpi);
  }
  EndPaint(window, &paint);
}

LRESULT App::WordProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (detail::MoveWithoutActivation(window, message, wParam, lParam)) return 0;
  switch (message) {
    // The whole window is client area, whether asked with wParam TRUE or, at creation, FALSE.
    case WM_NCCALCSIZE: return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(ControlColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    // Reports the background as erased, since PaintWord fills the whole client area itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: PaintWord(window); return 0;
    case WM_DRAWITEM:
      if (!lParam) break;
      return DrawCardButton(*reinterpret_cast<DRAWITEMSTRUCT const*>(lParam));
    // Hides the panel instead of destroying it; returning 0 keeps DefWindowProcW from destroying
    // the window.
    case WM_CLOSE:
      CloseDefinition();
      StopSpeech();
      return 0;
    // Clicks in the panel do not activate it.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_GETMINMAXINFO: {
      auto* const info = reinterpret_cast<MINMAXINFO*>(lParam);
      if (!info) return 0;
      UINT const dpi = GetDpiForWindow(window);
      RECT const work = detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
      // Minimum size is 280 DIPs per side, capped at the work area's size and never below 1. At
      // 192 DPI that is 560 pixels, unless the work area is smaller.
      info->ptMinTrackSize = {std::min<LONG>(detail::Scale(280, dpi), std::max<LONG>(1, work.right - work.left)),
                              std::min<LONG>(detail::Scale(280, dpi), std::max<LONG>(1, work.bottom - work.top))};
      return 0;
    }
    case WM_NCHITTEST: {
      POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ScreenToClient(window, &point);
      RECT client{};
      GetClientRect(window, &client);
      UINT const dpi = GetDpiForWindow(window);
      // A 5 DIP band along every edge resizes the panel; the top 54 DIPs drag it as a caption.
      LRESULT const edge = detail::BorderHit(point, client, detail::Scale(5, dpi));
      if (edge != HTNOWHERE) return edge;
      return point.y < detail::Scale(54, dpi) ? HTCAPTION : HTCLIENT;
    }
    case WM_COMMAND: Command(LOWORD(wParam)); return 0;
    // The wheel always scrolls the meaning field, wherever the pointer is.
    case WM_MOUSEWHEEL: ScrollLearning(meaningField, wParam); return 0;
    case WM_DPICHANGED: {
      if (!lParam) return 0;
      RECT const& suggested = *reinterpret_cast<RECT const*>(lParam);
      // The system's suggested rectangle is first fitted into the work area of the monitor it lies
      // on, then the font and layout follow the new DPI.
      RECT const fitted =
          detail::FitToWorkArea(suggested, detail::WorkArea(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST)));
      SetWindowPos(window, nullptr, fitted.left, fitted.top, fitted.right - fitted.left, fitted.bottom - fitted.top,
                   SWP_NOACTIVATE | SWP_NOZORDER);
      SetWordFont();
      LayoutWord();
      return 0;
    }
    case WM_SIZE: LayoutWord(); return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

namespace ui {

LRESULT CALLBACK WordProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Until AttachedApp finds an App for the window, messages go to DefWindowProcW.
  App* const app = detail::AttachedApp(window, message, lParam);
  if (!app) return DefWindowProcW(window, message, wParam, lParam);
  return app->WordProc(window, message, wParam, lParam);
}

// Counting in DIPs, a 420 x 420 client gives a margin of 18, buttons at y 366, the note at y 320
// with height 34, the sentence label at 230, the sentence at 256 with height 48, and the meaning
// field from 90 to 218.
WordLayout CalculateWordLayout(int width, int height, unsigned dpi) {
  auto const s = [dpi](int dips) { return detail::Scale(dips, dpi); };
  int32_t const w = std::max(0, width);
  int32_t const h = std::max(0, height);
  WordLayout layout;
  // The margin is a quarter of the shorter side, capped at 18 DIPs, so very small panels keep some
  // room for content.
  int32_t const m = std::min(std::min(w, h) / 4, s(18));
  int32_t const inner = std::max(0, w - 2 * m);
  int32_t const g = s(8);
  int32_t const b = s(36);

  // One row of three buttons, or two columns of two rows when the panel is narrow.
  bool const wide = inner >= s(240);
  int32_t const columns = wide ? 3 : 2;
  // Two rows need two button heights plus one gap; in either case the top is never above the
  // margin.
  int32_t const buttonsTop = wide ? std::max(m, h - m - b) : std::max(m, h - m - 2 * b - g);
  // Width left for the buttons after the gaps between columns. For an inner width of 384 with 3
  // columns this is 368.
  int32_t const a = std::max(0, inner - (columns - 1) * g);
  // Splitting with integer division gives the remainder to the later columns: 368 over 3 gives
  // widths 122, 123 and 123 at x 18, 148 and 279.
  auto const column = [&](int32_t c, int32_t y) {
    int32_t const left = c * a / columns;
    return CardRect{m + c * g + left, y, (c + 1) * a / columns - left, b};
  };
  layout.readWordRect = column(0, buttonsTop);
  layout.readSentenceRect = column(1, buttonsTop);
  // When narrow, the AI button drops into column 0 of the second row.
  layout.aiRect = wide ? column(2, buttonsTop) : column(0, buttonsTop + b + g);

  int32_t const u = std::min(inner, s(48));
  layout.closeRect = {m + inner - u, m, u, s(28)};
  // The note is up to 34 DIPs tall and shrinks toward zero when the buttons leave no room above
  // them.
  int32_t const n = std::min(std::max(0, buttonsTop - m - s(12)), s(34));
  int32_t const noteTop = std::max(m, buttonsTop - n - s(12));
  layout.noteRect = {m, noteTop, inner, n};
  // The title leaves room for the close button and one gap on its right.
  layout.titleRect = {m, m, std::max(0, inner - u - g), s(34)};
  layout.headingRect = {m, m + s(34) + g, inner, s(18)};
  int32_t const meaningTop = m + s(34) + g + s(18) + s(12);

  // Without the sentence section, the meaning field runs down to one gap above the note.
  int32_t meaningEnd = noteTop - g;
  layout.sentenceShown = h >= s(330);
  if (layout.sentenceShown) {
    int32_t const room = noteTop - meaningTop;
    // The sentence takes a third of the space between meaning and note, up to 48 DIPs. A room
    // below 3 gives it zero height.
    int32_t const sentence = room < 3 ? 0 : std::min(s(48), room / 3);
    int32_t const sentenceTop = std::max(meaningTop, noteTop - sentence - s(16));
    int32_t const labelTop = std::max(meaningTop, sentenceTop - s(18) - g);
    layout.sentenceLabelRect = {m, labelTop, inner, s(18)};
    // Indented 8 DIPs on each side, which PaintWord's tinted box then fills back out.
    layout.sentenceRect = {m + s(8), sentenceTop, std::max(0, inner - s(16)), sentence};
    meaningEnd = labelTop - s(12);
  }
  // The height is clamped at zero when the other sections leave no room.
  layout.meaningRect = {m, meaningTop, inner, std::max(0, meaningEnd - meaningTop)};
  return layout;
}

// Counting in DIPs, a card with its left edge at 500 on a work area starting at 0 has 500 - 12 -
// 420 = 68 >= 0, so the panel goes at {68, bottom - 420, 488, bottom}. A card at 300 gives -132,
// so the panel goes above it at {300, top - 432, 720, top - 12}.
RECT PlaceWordPanel(RECT const& card, RECT const& work, unsigned dpi) {
  int const size = detail::Scale(420, dpi);
  int const gap = detail::Scale(12, dpi);
  RECT rect{};
  if (card.left - gap - size >= work.left) {
    rect = {card.left - gap - size, card.bottom - size, card.left - gap, card.bottom};
  } else {
    rect = {card.left, card.top - gap - size, card.left + size, card.top - gap};
  }
  return detail::FitToWorkArea(rect, work);
}

std::wstring PresentLocalMeaning(std::wstring text) {
  // The panel shows its own heading above the meaning.
  constexpr std::wstring_view kHeading = learning::kLocalMeaningHeading;
  // Text shorter than the heading, including empty text, compares unequal and is returned
  // unchanged.
  if (text.compare(0, kHeading.size(), kHeading) != 0) return text;
  size_t end = kHeading.size();
  while (end < text.size() && (text[end] == L'\r' || text[end] == L'\n')) ++end;
  // Removes the heading and any CR or LF after it, so "heading\r\n\r\nmeaning" becomes "meaning".
  return text.erase(0, end);
}

}  // namespace ui

}  // namespace wendrake::app
