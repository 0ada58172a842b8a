// What a taken key does to the document: the Rime preedit as the service's composition, committed
// text in its place, the raw spelling when the user switches to English, and the tracked sentence
// that the companion learns about.
#include <algorithm>
#include <string>

#include "ime/module.h"
#include "ime/text_service.h"
#include "ime/text_service_detail.h"
#include "common/utf8.h"

namespace wendrake::ime {
namespace {

constexpr size_t kMaxPreeditUnits = 4096;

bool IsHan(uint32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x323AF);
}

// The whole text of `range` when it holds at most `limit` units.
bool ReadRange(ITfRange* range, TfEditCookie ec, size_t limit, std::wstring& text) noexcept {
  bool ok = false;
  text = detail::RangeTextBounded(range, ec, limit, ok);
  return ok;
}

}  // namespace

bool HasHanText(std::string_view text) noexcept {
  if (!common::is_strict_utf8(text)) return false;
  for (size_t offset = 0; offset < text.size();) {
    char32_t c = 0;
    offset += common::decode_utf8(text, offset, c);
    if (IsHan(c)) return true;
  }
  return false;
}

bool SentenceState::append(std::string_view added, bool continuing) noexcept {
  if (!continuing) clear();
  if (added.empty()) return false;
  bool const clean = common::is_strict_utf8(added) && added.find_first_of("\r\n") == std::string_view::npos;
  if (!clean || text.size() + added.size() > kMaxBytes) {
    clear();
    return false;
  }
  try {
    text.append(added);
  } catch (...) {
    clear();
    return false;
  }
  ++revision;
  return true;
}

HRESULT TextService::InsertionPoint(TfEditCookie ec, ComPtr<ITfRange>& range) noexcept {
  range.reset();
  ComPtr<ITfInsertAtSelection> insert;
  HRESULT result = context.query(insert);
  if (FAILED(result)) return result;
  if (!insert) return E_NOINTERFACE;
  result = insert->InsertTextAtSelection(ec, TF_IAS_QUERYONLY, nullptr, 0, range.put());
  if (SUCCEEDED(result) && !range) result = E_FAIL;
  return result;
}

void TextService::PublishLearning(TfEditCookie ec, bool composing) noexcept {
  if (!channel) return;
  RECT const rect = Caret(ec, nullptr);
  std::string_view const text = sentenceActive ? std::string_view(sentence.text) : std::string_view();
  char const* type = composing ? "preedit" : (!text.empty() ? "sentence" : "reset");
  channel->send(Packet(type, streamId, ++packetGeneration, text, rect.left, rect.bottom));
}

void TextService::Confirm(TfEditCookie ec, ITfRange* range, std::string const& text, bool continuing) noexcept {
  if (!continuing) {
    sentenceRange.reset();
    sentence.clear();
    sentenceActive = false;
  }
  bool const han = HasHanText(text);
  if ((han || sentenceActive) && range && sentence.append(text, continuing)) {
    if (han) sentenceActive = true;
    if (transitory) return;  // the text leaves the context: there is no run to hold a range on
    HRESULT result = S_OK;
    if (!sentenceRange) {
      result = range->Clone(sentenceRange.put());
      if (SUCCEEDED(result) && !sentenceRange) result = E_FAIL;
    } else {
      result = sentenceRange->ShiftEndToRange(ec, range, TF_ANCHOR_END);
    }
    // Backward gravity at both ends: text typed after the run by anybody else does not join it.
    if (SUCCEEDED(result)) result = sentenceRange->SetGravity(ec, TF_GRAVITY_BACKWARD, TF_GRAVITY_BACKWARD);
    if (SUCCEEDED(result)) return;
  }
  ClearTracking();
}

HRESULT TextService::HandleKey(TfEditCookie ec, int code, bool& handled, bool literal) {
  EngineView view;
  if (!TakeKey(ec, code, literal, view, handled)) return S_OK;  // the application gets the key

  ComPtr<ITfRange> range;
  HRESULT result = composition ? composition->GetRange(range.put()) : InsertionPoint(ec, range);
  if (FAILED(result) || !range) {
    ResetInEdit(ec);
    handled = false;
    return E_FAIL;
  }

  // Until something is written the key may still go to the application.
  bool committed = false;
  if (!view.commit.empty() && FAILED(result = WriteCommit(ec, view.commit, range.get(), handled, committed))) {
    return result;
  }
  if (!view.preedit.empty()) {
    if (FAILED(result = WritePreedit(ec, view.preedit, range, handled, committed))) return result;
  } else if (composition) {
    EndEmptyComposition(ec);
  }
  ShowAfterKey(ec, view);
  return S_OK;
}

bool TextService::TakeKey(TfEditCookie ec, int code, bool literal, EngineView& view, bool& handled) {
  handled = false;
  PublishLearning(ec, true);
  handled = engine && engine->process(code, view);
  if (handled) return true;
  if (!literal || !view.commit.empty() || !view.preedit.empty()) {
    PublishLearning(ec, static_cast<bool>(composition));
    return false;
  }
  view.commit.assign(1, static_cast<char>(code));  // a digit or mark Rime ignores joins the run
  handled = true;
  return true;
}

HRESULT TextService::WriteCommit(TfEditCookie ec, std::string const& commit, ITfRange* range, bool& handled,
                                 bool& committed) {
  bool const continuing = Adjacent(ec, range);
  std::wstring const wide = Wide(commit);
  if (wide.empty()) {
    ResetInEdit(ec);
    handled = false;
    return E_FAIL;
  }
  HRESULT result = range->SetText(ec, 0, wide.data(), static_cast<LONG>(wide.size()));
  if (FAILED(result)) {
    ResetInEdit(ec);
    handled = false;
    return result;
  }
  // From here on the commit is in the document: `handled` stays true on every failure, so that
  // the application does not type the committing space or digit as well.
  committed = true;
  if (composition && FAILED(result = composition->EndComposition(ec))) {
    ResetInEdit(ec);
    return result;
  }
  composition.reset();
  compositionText.clear();
  compositionRaw.clear();
  Confirm(ec, range, commit, continuing);
  if (FAILED(result = Position(ec, range))) {
    ResetInEdit(ec);
    return result;
  }
  return S_OK;
}

HRESULT TextService::WritePreedit(TfEditCookie ec, std::string const& text, ComPtr<ITfRange>& range, bool& handled,
                                  bool committed) {
  std::wstring const preedit = Wide(text);
  if (preedit.empty() || preedit.size() > kMaxPreeditUnits) {
    Cancel();
    handled = committed;
    return E_FAIL;
  }
  HRESULT result = S_OK;
  if (composition) {
    result = composition->GetRange(range.put());
  } else {
    result = InsertionPoint(ec, range);
    ComPtr<ITfContextComposition> compositions;
    if (SUCCEEDED(result)) result = context.query(compositions);
    if (SUCCEEDED(result) && !compositions) result = E_NOINTERFACE;
    if (SUCCEEDED(result)) {
      result = compositions->StartComposition(ec, range.get(), static_cast<ITfCompositionSink*>(this),
                                              composition.put());
    }
    if (SUCCEEDED(result) && !composition) result = E_FAIL;
  }
  if (FAILED(result) || !range) {
    ResetInEdit(ec);
    handled = committed;
    return E_FAIL;
  }
  if (FAILED(result = range->SetText(ec, 0, preedit.data(), static_cast<LONG>(preedit.size())))) {
    ResetInEdit(ec);
    handled = committed;
    return result;
  }
  // The composition covers exactly what was written, whatever gravity the document gives the ends
  // of its range. The end first: the start may not pass it.
  if (FAILED(result = composition->ShiftEnd(ec, range.get())) ||
      FAILED(result = composition->ShiftStart(ec, range.get()))) {
    ResetInEdit(ec);
    return result;
  }
  compositionText = preedit;
  EngineRawInput typed;
  compositionRaw = engine->rawInput(typed) ? Wide(typed.input) : std::wstring();
  if (FAILED(result = Position(ec, range.get()))) {
    ResetInEdit(ec);
    return result;
  }
  return S_OK;
}

void TextService::EndEmptyComposition(TfEditCookie ec) {
  // Nothing committed and nothing left (the last letter deleted): the composition goes, its text too.
  ComPtr<ITfComposition> ended = std::move(composition);
  ComPtr<ITfRange> covered;
  if (SUCCEEDED(ended->GetRange(covered.put())) && covered) {
    covered->SetText(ec, 0, L"", 0);
    ended->EndComposition(ec);
    (void)Position(ec, covered.get());
  } else {
    ended->EndComposition(ec);
  }
  compositionText.clear();
  compositionRaw.clear();
}

void TextService::ShowAfterKey(TfEditCookie ec, EngineView const& view) {
  if (detail::IsPassword(context.get(), threadMgr.get(), ec) || !Integrity(ec)) {
    ResetInEdit(ec);
    return;
  }
  RECT const rect = Caret(ec, nullptr);
  HWND const owner = CandidateOwner();
  if (!view.preedit.empty()) {
    window.show(view, rect, owner, dictionary.get());
  } else if (!view.commit.empty()) {
    window.showCommitted(view.commit, rect, owner, dictionary.get());
  } else {
    window.show(view, rect, owner, dictionary.get());  // nothing to show: hides
  }
  PublishLearning(ec, composition && !compositionText.empty());
}

HRESULT TextService::HandleMixedAscii(TfEditCookie ec, char c, bool& eaten) {
  eaten = false;
  if (detail::IsPassword(context.get(), threadMgr.get(), ec) || !Integrity(ec) || !AtOwnedEnd(ec)) {
    ResetInEdit(ec);
    return S_OK;
  }
  if (composition) {
    bool handled = false;
    HRESULT result = FinishRawSpelling(ec, handled);
    if (FAILED(result)) {
      eaten = handled;
      return result;
    }
  }
  if (!sentenceActive) {
    PublishLearning(ec, false);
    return S_OK;  // the application types the character
  }
  if (AtRunEnd(ec)) {
    PublishLearning(ec, true);
    return AppendEnglish(ec, c, eaten);
  }
  ResetInEdit(ec);
  return S_OK;
}

HRESULT TextService::FinishRawSpelling(TfEditCookie ec, bool& handled) {
  handled = false;
  if (!composition) return S_OK;
  if (detail::IsPassword(context.get(), threadMgr.get(), ec) || !Integrity(ec) || !AtOwnedEnd(ec)) {
    ResetInEdit(ec);
    return E_FAIL;
  }
  EngineRawInput raw;
  if (!engine || !engine->rawInput(raw) || raw.input.empty() || raw.input.size() > 4096 ||
      raw.caret != raw.input.size()) {
    ResetInEdit(ec);
    return E_FAIL;
  }
  ComPtr<ITfRange> range;
  std::wstring current;
  if (FAILED(composition->GetRange(range.put())) || !range ||
      !ReadRange(range.get(), ec, compositionText.size(), current) || current != compositionText) {
    ResetInEdit(ec);
    return E_FAIL;
  }
  bool const adjacent = sentenceActive && Adjacent(ec, range.get());
  if (sentenceActive && !adjacent) {
    ResetInEdit(ec);
    return E_FAIL;
  }
  std::wstring const wide = Wide(raw.input);
  if (wide.empty()) {
    ResetInEdit(ec);
    return E_FAIL;
  }
  PublishLearning(ec, true);

  HRESULT result = S_OK;
  if (compositionText != wide) {
    HRESULT const written = range->SetText(ec, 0, wide.data(), static_cast<LONG>(wide.size()));
    std::wstring back;
    bool const readable = ReadRange(range.get(), ec, std::max(compositionText.size(), wide.size()), back);
    if (SUCCEEDED(written) && readable && back == wide) {
      // written as meant
    } else if (SUCCEEDED(written) && readable) {
      handled = true;
      ResetInEdit(ec);
      return E_FAIL;
    } else if (readable) {
      handled = back != compositionText;
      ResetInEdit(ec);
      return written;
    } else {
      handled = true;
      ResetInEdit(ec);
      return FAILED(written) ? written : E_FAIL;
    }
  }
  compositionText = wide;
  compositionRaw = wide;
  if (FAILED(result = Position(ec, range.get()))) {
    handled = true;
    ResetInEdit(ec);
    return result;
  }

  ComPtr<ITfComposition> ended = std::move(composition);
  if (FAILED(result = ended->EndComposition(ec))) {
    composition = std::move(ended);
    handled = true;
    ClearTracking();
    window.hide();
    return result;
  }
  compositionText.clear();
  compositionRaw.clear();
  if (adjacent) Confirm(ec, range.get(), raw.input, true);
  engine->clear();

  if (detail::IsPassword(context.get(), threadMgr.get(), ec) || !Integrity(ec)) {
    handled = true;
    ResetInEdit(ec);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TextService::AppendEnglish(TfEditCookie ec, char c, bool& handled) {
  handled = false;
  ComPtr<ITfRange> range;
  BOOL empty = FALSE;
  if (FAILED(InsertionPoint(ec, range)) || !Adjacent(ec, range.get()) || FAILED(range->IsEmpty(ec, &empty)) ||
      !empty) {
    ClearTracking();
    return E_FAIL;
  }
  wchar_t const unit = static_cast<unsigned char>(c);
  HRESULT result = range->SetText(ec, 0, &unit, 1);
  std::wstring back;
  bool const readable = ReadRange(range.get(), ec, 1, back);
  if (FAILED(result)) {
    handled = !readable || !back.empty();
    ClearTracking();
    return result;
  }
  handled = true;
  std::string const typed(1, c);
  if (!readable || Utf8(back) != typed) {
    ClearTracking();
    return E_FAIL;
  }
  Confirm(ec, range.get(), typed, true);
  if (FAILED(result = Position(ec, range.get()))) {
    ClearTracking();
    return result;
  }
  if (detail::IsPassword(context.get(), threadMgr.get(), ec) || !Integrity(ec)) {
    ResetInEdit(ec);
  } else {
    window.hide();
    PublishLearning(ec, false);
  }
  return S_OK;
}

}  // namespace wendrake::ime
