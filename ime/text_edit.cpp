// What the service owns in the document: dropping it (Cancel, ResetInEdit, ClearTracking and the
// reaction to edits of other parties), testing that it is intact (Integrity and the position tests),
// and where it stands (the caret rectangle, the candidate window's owner). They stay in one file
// because each works on the same few things, the service's own ranges, the context's selection and
// its active view, through the same small comparisons below; the password test, which looks at the
// field rather than at what the service wrote, is ime/password_field.cpp.
#include <memory>

#include "ime/module.h"
#include "ime/text_service.h"
#include "ime/text_service_detail.h"

namespace wendrake::ime {

namespace detail {

ComPtr<ITfRange> SingleSelection(ITfContext* ctx, TfEditCookie ec) noexcept {
  if (!ctx) return {};
  TF_SELECTION selection{};
  ULONG fetched = 0;
  HRESULT result = ctx->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched);
  ComPtr<ITfRange> range;
  if (SUCCEEDED(result) && fetched == 1) range.attach(selection.range);
  else if (selection.range) selection.range->Release();
  return range;
}

}  // namespace detail

namespace {

using detail::SingleSelection;

bool IsEmptyRange(TfEditCookie ec, ITfRange* range) noexcept {
  BOOL empty = FALSE;
  return SUCCEEDED(range->IsEmpty(ec, &empty)) && empty;
}

// range's start (or end) against other's anchor: true only for a successful comparison giving 0.
bool StartEquals(TfEditCookie ec, ITfRange* range, ITfRange* other, TfAnchor anchor) noexcept {
  LONG order = -1;
  return SUCCEEDED(range->CompareStart(ec, other, anchor, &order)) && order == 0;
}
bool EndEquals(TfEditCookie ec, ITfRange* range, ITfRange* other, TfAnchor anchor) noexcept {
  LONG order = -1;
  return SUCCEEDED(range->CompareEnd(ec, other, anchor, &order)) && order == 0;
}

// An empty selection sitting exactly on `range`.
bool EmptyAt(TfEditCookie ec, ITfRange* selection, ITfRange* range) noexcept {
  return IsEmptyRange(ec, selection) && StartEquals(ec, selection, range, TF_ANCHOR_START) &&
         EndEquals(ec, selection, range, TF_ANCHOR_END);
}

// The view's rectangle of `range` in screen pixels. A failure (no layout yet, an empty range refused)
// is no answer, and nor is the rectangle of zeros that a view gives for text that is not visible.
bool MeasureText(ITfContext* ctx, TfEditCookie ec, ITfRange* range, RECT& rect) noexcept {
  ComPtr<ITfContextView> view;
  RECT measured{};
  BOOL clipped = FALSE;
  if (FAILED(ctx->GetActiveView(view.put())) || !view || FAILED(view->GetTextExt(ec, range, &measured, &clipped))) {
    return false;
  }
  if (measured.left == 0 && measured.top == 0 && measured.right == 0 && measured.bottom == 0) return false;
  rect = measured;
  return true;
}

// The thread's system caret in screen pixels, through the window that owns it (not always the focus
// window: a program may put its caret in a parent or a sibling of the focused control).
bool SystemCaret(RECT& rect) noexcept {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetGUIThreadInfo(::GetCurrentThreadId(), &info) || !info.hwndCaret) return false;
  POINT point{info.rcCaret.left, info.rcCaret.top};
  if (!::ClientToScreen(info.hwndCaret, &point)) return false;
  rect = RECT{point.x, point.y, point.x + 1, point.y + 20};
  return true;
}

bool ReadsBack(ITfRange* range, TfEditCookie ec, std::wstring const& expected) noexcept {
  bool ok = false;
  std::wstring text = detail::RangeTextBounded(range, ec, detail::kRangeTextLimit, ok);
  return ok && text == expected;
}

// A window of the calling thread: an owner on another thread would attach the two threads' input
// queues, and a hung thread of the application would then hang typing too.
bool OwnedByThisThread(HWND window) noexcept {
  DWORD process = 0;
  return window && ::IsWindow(window) && ::GetWindowThreadProcessId(window, &process) == ::GetCurrentThreadId() &&
         process == ::GetCurrentProcessId();
}

}  // namespace

namespace detail {

std::wstring RangeTextBounded(ITfRange* range, TfEditCookie ec, size_t limit, bool& ok) noexcept {
  ok = false;
  if (!range || limit > kRangeTextLimit) return {};
  try {
    ComPtr<ITfRange> clone;
    if (FAILED(range->Clone(clone.put())) || !clone) return {};
    std::wstring text(limit + 1, L'\0');
    ULONG read = 0;
    if (FAILED(clone->GetText(ec, 0, text.data(), static_cast<ULONG>(limit + 1), &read)) || read > limit) return {};
    text.resize(read);
    ok = true;
    return text;
  } catch (...) {
    ok = false;
    return {};
  }
}

}  // namespace detail

namespace {

// Puts the letters typed in place of Rime's preedit at the start of a composition that is being
// ended: only while its range reads back as that preedit, alone or followed by what the application
// typed at its end (a range whose end has forward gravity takes that in), and never in a password
// field. A range that reads otherwise holds text the service no longer owns and is left as it is.
// Without a thread manager, its compartment is left out of the password test (the caller read it).
void WriteRawLetters(ITfContext* ctx, ITfThreadMgr* manager, TfEditCookie ec, ITfComposition* composition,
                     std::wstring const& preedit, std::wstring const& raw) noexcept {
  if (preedit.empty() || raw.empty() || raw == preedit || !ctx) return;
  ComPtr<ITfRange> range;
  if (FAILED(composition->GetRange(range.put())) || !range) return;
  bool ok = false;
  std::wstring const text = detail::RangeTextBounded(range.get(), ec, detail::kRangeTextLimit, ok);
  if (!ok || text.size() < preedit.size() || text.compare(0, preedit.size(), preedit) != 0) return;
  if (text.size() > preedit.size()) {
    LONG const extra = static_cast<LONG>(text.size() - preedit.size());
    LONG shifted = 0;
    if (FAILED(range->ShiftEnd(ec, -extra, &shifted, nullptr)) || shifted != -extra ||
        !ReadsBack(range.get(), ec, preedit)) {
      return;
    }
  }
  if (detail::IsPassword(ctx, manager, ec)) return;
  (void)range->SetText(ec, 0, raw.data(), static_cast<LONG>(raw.size()));
}

}  // namespace

void TextService::DropShiftTap() noexcept {
  pendingShiftKey = 0;
  shiftClean = false;
  shiftDownTick = 0;
  shiftSnapshot.reset();
}

void TextService::ClearTracking() noexcept {
  sentence.clear();
  sentenceActive = false;
  sentenceRange.reset();
  caretRange.reset();
  if (!channel) return;
  try {
    channel->send(Packet("reset", streamId, ++packetGeneration, "", lastCaretRect.left, lastCaretRect.bottom));
  } catch (...) {
    // A packet that cannot be built is lost like any other.
  }
}

void TextService::DropInput() noexcept {
  DropShiftTap();
  window.hide();
  if (engine) engine->clear();
  compositionText.clear();
  compositionRaw.clear();
  ClearTracking();
}

void TextService::Cancel() noexcept {
  std::wstring preedit = std::move(compositionText);
  std::wstring raw = std::move(compositionRaw);
  DropInput();
  if (!composition || !context) return;
  try {
    // The asynchronous session holds only the composition, neither the service nor the thread
    // manager, which Deactivate must let go before it returns (and a cancel there queues this
    // session). The context that runs it is alive while it runs. The thread manager's part of the
    // password test is therefore read now.
    std::shared_ptr<ITfComposition> owned(composition.detach(), [](ITfComposition* item) { item->Release(); });
    ITfContext* const ctx = context.get();
    if (detail::CompartmentDisabled(threadMgr.get(), GUID_COMPARTMENT_KEYBOARD_DISABLED)) raw.clear();
    (void)Request(ctx, kAsyncReadWrite,
                  [owned, ctx, preedit = std::move(preedit), raw = std::move(raw)](TfEditCookie ec) {
                    WriteRawLetters(ctx, nullptr, ec, owned.get(), preedit, raw);
                    return owned->EndComposition(ec);
                  },
                  false);
  } catch (...) {
    // The composition reference has been let go; TSF ends it with the context.
  }
}

void TextService::ResetInEdit(TfEditCookie ec) noexcept {
  std::wstring const preedit = std::move(compositionText);
  std::wstring const raw = std::move(compositionRaw);
  DropInput();
  if (!composition) return;
  ComPtr<ITfComposition> ended = std::move(composition);
  WriteRawLetters(context.get(), threadMgr.get(), ec, ended.get(), preedit, raw);
  ended->EndComposition(ec);
}

STDMETHODIMP TextService::OnEndEdit(ITfContext* ctx, TfEditCookie ec, ITfEditRecord* record) noexcept {
  if (!ctx || ctx != context.get()) return S_OK;
  try {
    BOOL writing = FALSE;
    if (SUCCEEDED(ctx->InWriteSession(clientId, &writing)) && writing) return S_OK;  // its own edit
    if (!record) {
      Cancel();
      return S_OK;
    }
    ComPtr<IEnumTfRanges> changes;
    bool textChanged = FAILED(record->GetTextAndPropertyUpdates(TF_GTP_INCL_TEXT, nullptr, 0, changes.put())) || !changes;
    if (!textChanged) {
      ComPtr<ITfRange> first;
      ULONG fetched = 0;
      textChanged = FAILED(changes->Next(1, first.put(), &fetched)) || fetched > 0 || first;
    }
    // In a transitory context others change the text when committed text leaves it for the
    // application; what the service owns there is its composition, which Integrity reads back.
    if (textChanged && !transitory) {
      Cancel();
      return S_OK;
    }
    if (shiftSnapshot && !SelectionIs(ec, shiftSnapshot.get())) DropShiftTap();
    if (!detail::IsPassword(ctx, threadMgr.get(), ec) && Integrity(ec)) return S_OK;
    Cancel();
  } catch (...) {
    Cancel();
  }
  return S_OK;
}

// The application ended the composition itself (a click elsewhere, a focus change it handles): the
// letters typed replace Rime's preedit as after a cancel, written with the cookie this call grants.
STDMETHODIMP TextService::OnCompositionTerminated(TfEditCookie ec, ITfComposition* terminated) noexcept {
  if (!composition || terminated != composition.get()) return S_OK;
  std::wstring const preedit = std::move(compositionText);
  std::wstring const raw = std::move(compositionRaw);
  ComPtr<ITfComposition> ended = std::move(composition);  // already ended: not ended again
  DropInput();
  WriteRawLetters(context.get(), threadMgr.get(), ec, ended.get(), preedit, raw);
  return S_OK;
}

bool TextService::Integrity(TfEditCookie ec) noexcept {
  if (!context) return false;
  if (!caretRange && !sentenceRange && !composition) return true;
  ComPtr<ITfRange> selection = SingleSelection(context.get(), ec);
  if (!selection) return false;
  // What a transitory context held of the run and its caret has left it: nothing to read back.
  if (caretRange && !transitory && !EmptyAt(ec, selection.get(), caretRange.get())) return false;
  if (sentenceRange && !transitory) {
    bool ok = false;
    std::wstring text = detail::RangeTextBounded(sentenceRange.get(), ec, detail::kRangeTextLimit, ok);
    if (!ok) return false;
    try {
      if (Utf8(text) != sentence.text) return false;
    } catch (...) {
      return false;
    }
  }
  if (composition) {
    ComPtr<ITfRange> range;
    if (FAILED(composition->GetRange(range.put())) || !range) return false;
    if (!ReadsBack(range.get(), ec, compositionText)) return false;
  }
  return true;
}

bool TextService::SelectionIs(TfEditCookie ec, ITfRange* range) noexcept {
  if (!context || !range) return false;
  ComPtr<ITfRange> selection = SingleSelection(context.get(), ec);
  return selection && EmptyAt(ec, selection.get(), range);
}

// In a transitory context the run has left for the application, right before whatever the service
// writes next: every own write there continues it.
bool TextService::Adjacent(TfEditCookie ec, ITfRange* range) noexcept {
  if (transitory) return range && !sentence.text.empty();
  return sentenceRange && range && !sentence.text.empty() && EndEquals(ec, sentenceRange.get(), range, TF_ANCHOR_START);
}

bool TextService::AtRunEnd(TfEditCookie ec) noexcept {
  if (transitory) return sentenceActive && !sentence.text.empty() && !composition;
  return sentenceActive && sentenceRange && caretRange && !sentence.text.empty() && !composition &&
         SelectionIs(ec, caretRange.get()) && EndEquals(ec, sentenceRange.get(), caretRange.get(), TF_ANCHOR_START);
}

bool TextService::AtOwnedEnd(TfEditCookie ec) noexcept {
  if (!composition) return AtRunEnd(ec);
  ComPtr<ITfRange> range;
  if (FAILED(composition->GetRange(range.put())) || !range) return false;
  ComPtr<ITfRange> selection = SingleSelection(context.get(), ec);
  if (!selection || !IsEmptyRange(ec, selection.get())) return false;
  if (!EndEquals(ec, range.get(), selection.get(), TF_ANCHOR_START)) return false;
  return !sentenceActive || Adjacent(ec, range.get());
}

HRESULT TextService::Position(TfEditCookie ec, ITfRange* range) noexcept {
  if (!range || !context) return E_INVALIDARG;
  ComPtr<ITfRange> end;
  HRESULT result = range->Clone(end.put());
  if (FAILED(result)) return result;
  if (!end) return E_FAIL;
  if (FAILED(result = end->Collapse(ec, TF_ANCHOR_END))) return result;
  TF_SELECTION selection{};
  selection.range = end.get();
  selection.style.ase = TF_AE_NONE;
  selection.style.fInterimChar = FALSE;
  if (FAILED(result = context->SetSelection(ec, 1, &selection))) return result;
  caretRange = std::move(end);
  return S_OK;
}

RECT TextService::Caret(TfEditCookie ec, ITfRange* range) noexcept {
  // The composition rather than the empty caret after it, which some views refuse to measure.
  ComPtr<ITfRange> covered;
  ITfRange* measured = range;
  if (!measured && composition && SUCCEEDED(composition->GetRange(covered.put()))) measured = covered.get();
  if (!measured) measured = caretRange.get();
  RECT rect{};
  if (measured && context && MeasureText(context.get(), ec, measured, rect)) {
    viewCaretRect = rect;
    viewCaretKnown = true;
  } else if (viewCaretKnown) {
    rect = viewCaretRect;
  } else if (!SystemCaret(rect)) {
    return lastCaretRect;
  }
  lastCaretRect = rect;
  return rect;
}

STDMETHODIMP TextService::OnLayoutChange(ITfContext* ctx, TfLayoutCode, ITfContextView*) noexcept {
  if (!ctx || ctx != context.get() || !window.visible()) return S_OK;
  try {
    RECT rect{};
    bool measured = false;
    HRESULT result = Request(ctx, kSyncRead, [&](TfEditCookie ec) -> HRESULT {
      rect = Caret(ec, nullptr);
      measured = true;
      return S_OK;
    }, true);
    if (SUCCEEDED(result) && measured) window.follow(rect);
  } catch (...) {
    // The window stays where it is until the next key.
  }
  return S_OK;
}

HWND TextService::CandidateOwner() noexcept {
  HWND window = nullptr;
  if (context) {
    ComPtr<ITfContextView> view;
    if (SUCCEEDED(context->GetActiveView(view.put())) && view && FAILED(view->GetWnd(&window))) window = nullptr;
  }
  if (!window) window = ::GetFocus();
  if (!OwnedByThisThread(window)) return nullptr;
  HWND root = ::GetAncestor(window, GA_ROOT);
  return OwnedByThisThread(root) ? root : nullptr;
}

}  // namespace wendrake::ime
