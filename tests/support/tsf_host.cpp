#include "tests/support/tsf_host.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "ime/factory.h"
#include "ime/ids.h"
#include "ime/text_service.h"

namespace wendrake::test {
namespace {

// TF_E_LOCKED: the caller is inside another client's lock.
constexpr HRESULT kLocked = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0500);
constexpr wchar_t kWindowClass[] = L"Wendrake.TestTsfHost";

// The application's window: like a dialog, it hands the focus on to its Edit child.
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETFOCUS) {
    if (auto edit = reinterpret_cast<HWND>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      SetFocus(edit);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Lets the window manager's late activation and focus messages arrive before a test looks.
void Settle() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Where an anchor goes when [start, end) is replaced by `length` units.
LONG Moved(Anchor const& anchor, LONG start, LONG end, LONG length, bool byGravity) {
  if (anchor.pos < start) return anchor.pos;
  if (anchor.pos > end) return anchor.pos + length - (end - start);
  if (anchor.pos == end && end > start && !byGravity) return start + length;  // it followed the replaced text
  return anchor.gravity == TF_GRAVITY_FORWARD ? start + length : start;
}

LONG Compare(LONG a, LONG b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A COM method never throws: an allocation that fails in the host (a test that makes every allocation
// fail) is E_OUTOFMEMORY, as the platform's objects answer. Used by the methods that a service calls
// before anything of its own can fail.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (std::bad_alloc const&) {
    return E_OUTOFMEMORY;
  }
}

class EditRecord final : public Fake<ITfEditRecord> {
 public:
  EditRecord(std::shared_ptr<HostLedger> ledger, std::shared_ptr<Document> document)
      : Fake(std::move(ledger)), document_(std::move(document)), changes_(document_->changes),
        selectionMoved_(document_->selectionMoved) {}

  STDMETHODIMP GetSelectionStatus(BOOL* changed) override {
    if (HRESULT failure = enter("ITfEditRecord::GetSelectionStatus"); FAILED(failure)) return failure;
    if (!changed) return E_INVALIDARG;
    *changed = selectionMoved_;
    return S_OK;
  }
  STDMETHODIMP GetTextAndPropertyUpdates(DWORD flags, GUID const**, ULONG, IEnumTfRanges** ranges) override;

 private:
  std::shared_ptr<Document> document_;
  std::vector<std::pair<LONG, LONG>> changes_;
  bool selectionMoved_;
};

class EnumRanges final : public Fake<IEnumTfRanges> {
 public:
  EnumRanges(std::shared_ptr<HostLedger> ledger, std::vector<ComPtr<ITfRange>> ranges)
      : Fake(std::move(ledger)), ranges_(std::move(ranges)) {}

  STDMETHODIMP Clone(IEnumTfRanges**) override { return E_NOTIMPL; }
  STDMETHODIMP Next(ULONG count, ITfRange** ranges, ULONG* fetched) override {
    if (HRESULT failure = enter("IEnumTfRanges::Next"); FAILED(failure)) return failure;
    if (!ranges) return E_INVALIDARG;
    ULONG given = 0;
    while (given < count && next_ < ranges_.size()) {
      ranges[given] = ranges_[next_++].get();
      ranges[given++]->AddRef();
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Skip(ULONG count) override {
    next_ = std::min(ranges_.size(), next_ + count);
    return S_OK;
  }

 private:
  std::vector<ComPtr<ITfRange>> ranges_;
  size_t next_ = 0;
};

STDMETHODIMP EditRecord::GetTextAndPropertyUpdates(DWORD flags, GUID const**, ULONG, IEnumTfRanges** ranges) {
  if (!ranges) return E_INVALIDARG;
  *ranges = nullptr;
  if (HRESULT failure = enter("ITfEditRecord::GetTextAndPropertyUpdates"); FAILED(failure)) return failure;
  std::vector<ComPtr<ITfRange>> changed;
  if (flags & TF_GTP_INCL_TEXT) {
    auto size = static_cast<LONG>(document_->text.size());
    for (auto [start, end] : changes_) {
      changed.push_back(As<ITfRange>(Make<Range>(ledger_, document_, std::min(start, size), std::min(end, size))));
    }
  }
  *ranges = Make<EnumRanges>(ledger_, std::move(changed)).detach();
  return S_OK;
}

class ContextView final : public Fake<ITfContextView> {
 public:
  ContextView(std::shared_ptr<HostLedger> ledger, std::shared_ptr<Document> document,
              std::shared_ptr<ContextSetup> setup)
      : Fake(std::move(ledger)), document_(std::move(document)), setup_(std::move(setup)) {}

  STDMETHODIMP GetRangeFromPoint(TfEditCookie, POINT const*, DWORD, ITfRange**) override { return E_NOTIMPL; }
  STDMETHODIMP GetTextExt(TfEditCookie ec, ITfRange* range, RECT* rect, BOOL* clipped) override {
    if (HRESULT failure = enter("ITfContextView::GetTextExt"); FAILED(failure)) return failure;
    if (HRESULT locked = document_->check(ec, false); FAILED(locked)) return locked;
    Range* measured = Range::Of(range, document_.get());
    if (!measured || !rect || !clipped) return E_INVALIDARG;
    LONG start = measured->start.pos;
    LONG end = measured->end.pos;
    *clipped = FALSE;
    switch (setup_->textExtAnswer) {
      case TextExtAnswer::refusesEmpty:
        if (start == end) return E_INVALIDARG;
        break;
      case TextExtAnswer::notLaidOut:
        return TS_E_NOLAYOUT;
      case TextExtAnswer::hidden:
        *rect = RECT{0, 0, 0, 0};
        return S_OK;
      case TextExtAnswer::laidOut:
        break;
    }
    *rect = setup_->textExt ? setup_->textExt(start, end) : RECT{100 + 10 * start, 200, 101 + 10 * end, 220};
    return S_OK;
  }
  STDMETHODIMP GetScreenExt(RECT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetWnd(HWND* window) override {
    if (!window) return E_INVALIDARG;
    *window = nullptr;
    if (HRESULT failure = enter("ITfContextView::GetWnd"); FAILED(failure)) return failure;
    *window = setup_->viewWindow;
    return *window ? S_OK : S_FALSE;
  }

 private:
  std::shared_ptr<Document> document_;
  std::shared_ptr<ContextSetup> setup_;
};

class InputScopes final : public Fake<ITfInputScope> {
 public:
  InputScopes(std::shared_ptr<HostLedger> ledger, std::vector<InputScope> scopes)
      : Fake(std::move(ledger)), scopes_(std::move(scopes)) {}

  STDMETHODIMP GetInputScopes(InputScope** scopes, UINT* count) override {
    if (!scopes || !count) return E_INVALIDARG;
    *scopes = nullptr;
    *count = 0;
    if (HRESULT failure = enter("ITfInputScope::GetInputScopes"); FAILED(failure)) return failure;
    auto* copy = static_cast<InputScope*>(CoTaskMemAlloc(sizeof(InputScope) * std::max<size_t>(1, scopes_.size())));
    if (!copy) return E_OUTOFMEMORY;
    std::copy(scopes_.begin(), scopes_.end(), copy);
    *scopes = copy;
    *count = static_cast<UINT>(scopes_.size());
    return S_OK;
  }
  STDMETHODIMP GetPhrase(BSTR**, UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetRegularExpression(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetSRGS(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetXML(BSTR*) override { return E_NOTIMPL; }

 protected:
  void* extraInterface(REFIID riid) override {
    // The input-scope interface's IID is not in libuuid; the project keeps its value.
    return riid == ime::kInputScopeInterface ? static_cast<ITfInputScope*>(this) : nullptr;
  }

 private:
  std::vector<InputScope> scopes_;
};

// The input-scope property of a context.
class ScopeProperty final : public Fake<ITfProperty> {
 public:
  ScopeProperty(std::shared_ptr<HostLedger> ledger, std::shared_ptr<Document> document,
                std::shared_ptr<ContextSetup> setup)
      : Fake(std::move(ledger)), document_(std::move(document)), setup_(std::move(setup)) {}

  STDMETHODIMP GetType(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumRanges(TfEditCookie, IEnumTfRanges**, ITfRange*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValue(TfEditCookie ec, ITfRange* range, VARIANT* value) override {
    if (!value) return E_INVALIDARG;
    VariantInit(value);
    if (HRESULT failure = enter("ITfReadOnlyProperty::GetValue"); FAILED(failure)) return failure;
    if (HRESULT locked = document_->check(ec, false); FAILED(locked)) return locked;
    if (!Range::Of(range, document_.get())) return E_INVALIDARG;
    if (setup_->scopes) {
      value->vt = VT_UNKNOWN;
      value->punkVal = static_cast<ITfInputScope*>(Make<InputScopes>(ledger_, *setup_->scopes).detach());
    }
    return S_OK;
  }
  STDMETHODIMP GetContext(ITfContext**) override { return E_NOTIMPL; }
  STDMETHODIMP FindRange(TfEditCookie, ITfRange*, ITfRange**, TfAnchor) override { return E_NOTIMPL; }
  STDMETHODIMP SetValueStore(TfEditCookie, ITfRange*, ITfPropertyStore*) override { return E_NOTIMPL; }
  STDMETHODIMP SetValue(TfEditCookie, ITfRange*, VARIANT const*) override { return E_NOTIMPL; }
  STDMETHODIMP Clear(TfEditCookie, ITfRange*) override { return E_NOTIMPL; }

 protected:
  void* extraInterface(REFIID riid) override {
    return riid == __uuidof(ITfReadOnlyProperty) ? static_cast<ITfReadOnlyProperty*>(this) : nullptr;
  }

 private:
  std::shared_ptr<Document> document_;
  std::shared_ptr<ContextSetup> setup_;
};

// One compartment; its event sinks are kept by its manager (none for a context's compartments here).
class Compartment final : public Fake<ITfCompartment, ITfSource> {
 public:
  Compartment(std::shared_ptr<HostLedger> ledger, std::function<CompartmentValues&()> values, GUID guid,
              std::shared_ptr<CompartmentSinks> sinks = nullptr)
      : Fake(std::move(ledger)), values_(std::move(values)), guid_(guid), sinks_(std::move(sinks)) {}

  STDMETHODIMP AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) override {
    if (HRESULT failure = enter("ITfSource::AdviseSink(ITfCompartmentEventSink)"); FAILED(failure)) return failure;
    if (!sink || !cookie) return E_INVALIDARG;
    if (!sinks_ || riid != __uuidof(ITfCompartmentEventSink)) return CONNECT_E_CANNOTCONNECT;
    ComPtr<ITfCompartmentEventSink> events;
    if (FAILED(sink->QueryInterface(riid, events.put_void())) || !events) return CONNECT_E_CANNOTCONNECT;
    *cookie = sinks_->nextCookie++;
    sinks_->advised[*cookie] = {guid_, events};
    return S_OK;
  }
  STDMETHODIMP UnadviseSink(DWORD cookie) override {
    if (HRESULT failure = enter("ITfSource::UnadviseSink(ITfCompartmentEventSink)"); FAILED(failure)) return failure;
    return sinks_ && sinks_->advised.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
  }

  STDMETHODIMP SetValue(TfClientId, VARIANT const*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValue(VARIANT* value) override {
    if (!value) return E_INVALIDARG;
    VariantInit(value);
    return Guarded([&] {
      if (HRESULT failure = enter("ITfCompartment::GetValue"); FAILED(failure)) return failure;
      auto& values = values_();
      auto found = values.find(guid_);
      if (found == values.end()) return S_FALSE;  // never set: VT_EMPTY
      value->vt = VT_I4;
      value->lVal = found->second;
      return S_OK;
    });
  }

 private:
  std::function<CompartmentValues&()> values_;
  GUID guid_;
  std::shared_ptr<CompartmentSinks> sinks_;
};

// A session of the host or the test, running a plain function.
class HostSession final : public Fake<ITfEditSession> {
 public:
  HostSession(std::shared_ptr<HostLedger> ledger, std::function<void(TfEditCookie)> body)
      : Fake(std::move(ledger)), body_(std::move(body)) {}
  STDMETHODIMP DoEditSession(TfEditCookie ec) override {
    body_(ec);
    return S_OK;
  }

 private:
  std::function<void(TfEditCookie)> body_;
};

}  // namespace

// Document

Document::Document() {
  attach(&selectionStart);
  attach(&selectionEnd);
}

Document::~Document() = default;

HRESULT Document::check(TfEditCookie ec, bool write) const {
  if (cookie == 0 || ec != cookie) return TF_E_NOLOCK;
  if (write && !writable) return TF_E_NOLOCK;
  return S_OK;
}

void Document::replace(LONG start, LONG end, std::wstring_view with) {
  auto length = static_cast<LONG>(with.size());
  text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), with);
  for (Anchor* anchor : anchors_) anchor->pos = Moved(*anchor, start, end, length, backwardGravity);
  changes.emplace_back(start, start + length);
  if (afterReplace) afterReplace(*this, start, length);
}

// Range

Range::Range(std::shared_ptr<HostLedger> ledger, std::shared_ptr<Document> owner, LONG startPos, LONG endPos,
             TfGravity startGravity, TfGravity endGravity)
    : Fake(std::move(ledger)), document(std::move(owner)), start{startPos, startGravity}, end{endPos, endGravity} {
  document->attach(&start);
  document->attach(&end);
}

Range::~Range() {
  document->detach(&start);
  document->detach(&end);
}

Range* Range::Of(ITfRange* range, Document const* owner) {
  auto* fake = dynamic_cast<Range*>(range);
  return fake && fake->document.get() == owner ? fake : nullptr;
}

STDMETHODIMP Range::GetText(TfEditCookie ec, DWORD flags, WCHAR* text, ULONG capacity, ULONG* length) {
  if (HRESULT failure = enter("ITfRange::GetText"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  if (!length || (!text && capacity > 0)) return E_INVALIDARG;
  auto available = static_cast<ULONG>(end.pos - start.pos);
  ULONG copied = std::min(available, capacity);
  std::copy_n(document->text.data() + start.pos, copied, text);
  *length = copied;
  if (flags & TF_TF_MOVESTART) start.pos += static_cast<LONG>(copied);
  return S_OK;
}

STDMETHODIMP Range::SetText(TfEditCookie ec, DWORD, WCHAR const* text, LONG length) {
  if (HRESULT failure = enter("ITfRange::SetText"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, true); FAILED(locked)) return locked;
  if (length < 0) length = text ? static_cast<LONG>(wcslen(text)) : 0;
  if (length > 0 && !text) return E_INVALIDARG;
  LONG from = start.pos;
  document->replace(from, end.pos, std::wstring_view(text ? text : L"", static_cast<size_t>(length)));
  start.pos = from;  // the range covers the new text
  end.pos = from + length;
  return S_OK;
}

STDMETHODIMP Range::ShiftEndToRange(TfEditCookie ec, ITfRange* range, TfAnchor anchor) {
  if (HRESULT failure = enter("ITfRange::ShiftEndToRange"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  Range* other = Of(range, document.get());
  if (!other) return E_INVALIDARG;
  end.pos = anchor == TF_ANCHOR_START ? other->start.pos : other->end.pos;
  if (end.pos < start.pos) start.pos = end.pos;
  return S_OK;
}

STDMETHODIMP Range::ShiftEnd(TfEditCookie ec, LONG count, LONG* shifted, TF_HALTCOND const* halt) {
  if (HRESULT failure = enter("ITfRange::ShiftEnd"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  if (!shifted || halt) return E_INVALIDARG;  // no halt conditions here
  LONG const moved = std::clamp<LONG>(end.pos + count, 0, static_cast<LONG>(document->text.size()));
  *shifted = moved - end.pos;
  end.pos = moved;
  if (end.pos < start.pos) start.pos = end.pos;
  return S_OK;
}

STDMETHODIMP Range::IsEmpty(TfEditCookie ec, BOOL* empty) {
  if (HRESULT failure = enter("ITfRange::IsEmpty"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  if (!empty) return E_INVALIDARG;
  *empty = start.pos == end.pos;
  return S_OK;
}

STDMETHODIMP Range::Collapse(TfEditCookie ec, TfAnchor anchor) {
  if (HRESULT failure = enter("ITfRange::Collapse"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  if (anchor == TF_ANCHOR_START) end.pos = start.pos;
  else start.pos = end.pos;
  return S_OK;
}

STDMETHODIMP Range::CompareStart(TfEditCookie ec, ITfRange* with, TfAnchor anchor, LONG* result) {
  if (HRESULT failure = enter("ITfRange::CompareStart"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  Range* other = Of(with, document.get());
  if (!other || !result) return E_INVALIDARG;
  *result = Compare(start.pos, anchor == TF_ANCHOR_START ? other->start.pos : other->end.pos);
  return S_OK;
}

STDMETHODIMP Range::CompareEnd(TfEditCookie ec, ITfRange* with, TfAnchor anchor, LONG* result) {
  if (HRESULT failure = enter("ITfRange::CompareEnd"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  Range* other = Of(with, document.get());
  if (!other || !result) return E_INVALIDARG;
  *result = Compare(end.pos, anchor == TF_ANCHOR_START ? other->start.pos : other->end.pos);
  return S_OK;
}

STDMETHODIMP Range::SetGravity(TfEditCookie ec, TfGravity startGravity, TfGravity endGravity) {
  if (HRESULT failure = enter("ITfRange::SetGravity"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  start.gravity = startGravity;
  end.gravity = endGravity;
  return S_OK;
}

STDMETHODIMP Range::Clone(ITfRange** clone) {
  if (!clone) return E_INVALIDARG;
  *clone = nullptr;
  if (HRESULT failure = enter("ITfRange::Clone"); FAILED(failure)) return failure;
  *clone = Make<Range>(ledger_, document, start.pos, end.pos, start.gravity, end.gravity).detach();
  return S_OK;
}

// Context

Context::Context(std::shared_ptr<HostLedger> ledger, DocumentMgr* owner) : Fake(std::move(ledger)), owner_(owner) {}

Context::~Context() {
  for (auto& composition : compositions_) composition->context = nullptr;
}

STDMETHODIMP Context::RequestEditSession(TfClientId tid, ITfEditSession* session, DWORD flags, HRESULT* result) {
  if (HRESULT failure = enter("ITfContext::RequestEditSession"); FAILED(failure)) return failure;
  if (!session || !result) return E_INVALIDARG;
  if (!owner_) return TF_E_DISCONNECTED;
  bool write = (flags & TF_ES_READWRITE) == TF_ES_READWRITE;
  if (flags & TF_ES_ASYNC) {
    queue_.push_back({ComPtr<ITfEditSession>(session), tid, write});
    *result = TF_S_ASYNC;
    return S_OK;
  }
  if (document->cookie != 0) {
    // A client may nest sessions inside its own, but not write inside a read-only one.
    if (document->holder != tid || tid == 0) {
      if (document->holder != 0) return kLocked;
      *result = TF_E_SYNCHRONOUS;  // a notification is under way
      return S_OK;
    }
    if (write && !document->writable) {
      *result = TF_E_SYNCHRONOUS;
      return S_OK;
    }
    *result = session->DoEditSession(document->cookie);
    return S_OK;
  }
  *result = run(tid, session, write);
  return S_OK;
}

HRESULT Context::run(TfClientId tid, ITfEditSession* session, bool write) {
  ComPtr<Context> alive(this);  // a sink may let the context go during its notification
  document->cookie = document->nextCookie++;
  document->writable = write;
  document->holder = tid;
  document->changes.clear();
  document->selectionMoved = false;
  HRESULT result = session->DoEditSession(document->cookie);
  document->cookie = 0;
  document->writable = false;
  document->holder = 0;
  if (write) {
    endEdit(tid, false);
    deliverTransitoryText();
  }
  return result;
}

void Context::endEdit(TfClientId writer, bool nullRecord) {
  ComPtr<Context> alive(this);
  ComPtr<ITfEditRecord> record;
  if (!nullRecord) record = As<ITfEditRecord>(Make<EditRecord>(ledger_, document));
  document->cookie = document->nextCookie++;
  document->writable = false;
  document->holder = 0;
  document->writer = writer;
  std::vector<ComPtr<ITfTextEditSink>> sinks;
  for (auto const& [cookie, sink] : textEditSinks_) sinks.push_back(sink);
  for (auto const& sink : sinks) sink->OnEndEdit(this, document->cookie, record.get());
  document->cookie = 0;
  document->writer = 0;
  document->changes.clear();
  document->selectionMoved = false;
}

void Context::applicationEdit(std::function<void(TfEditCookie)> const& edit, bool nullRecord) {
  ComPtr<Context> alive(this);
  document->cookie = document->nextCookie++;
  document->writable = true;
  document->holder = 0;
  document->changes.clear();
  document->selectionMoved = false;
  edit(document->cookie);
  document->cookie = 0;
  document->writable = false;
  endEdit(0, nullRecord);
  deliverTransitoryText();
}

void Context::deliverTransitoryText() {
  if (!document->transitory || delivering_) return;
  // The spans outside every composition, from the end, so that removing one keeps the others' places.
  std::vector<std::pair<LONG, LONG>> covered;
  for (auto const& composition : compositions_) covered.emplace_back(composition->range->start.pos, composition->range->end.pos);
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<LONG, LONG>> outside;
  LONG from = 0;
  for (auto [start, end] : covered) {
    if (start > from) outside.emplace_back(from, start);
    from = std::max(from, end);
  }
  if (static_cast<LONG>(document->text.size()) > from) outside.emplace_back(from, static_cast<LONG>(document->text.size()));
  if (outside.empty()) return;
  delivering_ = true;
  applicationEdit([&](TfEditCookie) {
    std::wstring delivered;
    for (auto [start, end] : outside) delivered += document->text.substr(start, end - start);
    for (auto span = outside.rbegin(); span != outside.rend(); ++span) document->replace(span->first, span->second, L"");
    document->delivered += delivered;
  });
  delivering_ = false;
}

void Context::layOut() {
  ComPtr<Context> alive(this);
  setup->textExtAnswer = TextExtAnswer::laidOut;
  ComPtr<ITfContextView> view;
  GetActiveView(view.put());
  std::vector<ComPtr<ITfTextLayoutSink>> sinks;
  for (auto const& [cookie, sink] : textLayoutSinks_) sinks.push_back(sink);
  for (auto const& sink : sinks) sink->OnLayoutChange(this, TF_LC_CHANGE, view.get());
}

STDMETHODIMP Context::GetStatus(TF_STATUS* status) {
  if (HRESULT failure = enter("ITfContext::GetStatus"); FAILED(failure)) return failure;
  if (!status) return E_INVALIDARG;
  status->dwDynamicFlags = 0;
  status->dwStaticFlags = document->transitory ? TF_SS_TRANSITORY : 0;
  return S_OK;
}

void Context::terminateCompositions() {
  applicationEdit([this](TfEditCookie ec) {
    std::vector<ComPtr<Composition>> ending = compositions_;
    for (auto& composition : ending) composition->terminate(ec, true);
  });
}

int Context::pump() {
  int ran = 0;
  while (!queue_.empty() && document->cookie == 0) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    run(next.tid, next.session.get(), next.write);
    ++ran;
  }
  return ran;
}

void Context::forget(Composition* composition) {
  ComPtr<Context> alive(this);
  auto found = std::find_if(compositions_.begin(), compositions_.end(),
                            [composition](ComPtr<Composition> const& item) { return item.get() == composition; });
  if (found != compositions_.end()) compositions_.erase(found);
}

STDMETHODIMP Context::InWriteSession(TfClientId tid, BOOL* writing) {
  if (HRESULT failure = enter("ITfContext::InWriteSession"); FAILED(failure)) return failure;
  if (!writing) return E_INVALIDARG;
  bool inSession = document->cookie != 0u && document->writable && document->holder == tid;
  *writing = tid != 0 && (inSession || document->writer == tid);
  return S_OK;
}

STDMETHODIMP Context::GetSelection(TfEditCookie ec, ULONG index, ULONG count, TF_SELECTION* selection, ULONG* fetched) {
  if (HRESULT failure = enter("ITfContext::GetSelection"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, false); FAILED(locked)) return locked;
  if (!selection || !fetched) return E_INVALIDARG;
  *fetched = 0;
  if (index != static_cast<ULONG>(TF_DEFAULT_SELECTION) && index != 0) return E_INVALIDARG;
  if (!document->hasSelection || count == 0) return S_OK;
  selection[0].range = Make<Range>(ledger_, document, document->selectionStart.pos, document->selectionEnd.pos).detach();
  selection[0].style.ase = document->activeEnd;
  selection[0].style.fInterimChar = FALSE;
  *fetched = 1;
  return S_OK;
}

STDMETHODIMP Context::SetSelection(TfEditCookie ec, ULONG count, TF_SELECTION const* selection) {
  if (HRESULT failure = enter("ITfContext::SetSelection"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, true); FAILED(locked)) return locked;
  if (count != 1 || !selection) return E_INVALIDARG;
  Range* range = Range::Of(selection[0].range, document.get());
  if (!range) return E_INVALIDARG;
  document->selectionStart.pos = range->start.pos;
  document->selectionEnd.pos = range->end.pos;
  document->activeEnd = selection[0].style.ase;
  document->hasSelection = true;
  document->selectionMoved = true;
  return S_OK;
}

STDMETHODIMP Context::GetActiveView(ITfContextView** view) {
  if (!view) return E_INVALIDARG;
  *view = nullptr;
  if (HRESULT failure = enter("ITfContext::GetActiveView"); FAILED(failure)) return failure;
  *view = Make<ContextView>(ledger_, document, setup).detach();
  return S_OK;
}

STDMETHODIMP Context::GetProperty(REFGUID guid, ITfProperty** property) {
  if (!property) return E_INVALIDARG;
  *property = nullptr;
  if (HRESULT failure = enter("ITfContext::GetProperty"); FAILED(failure)) return failure;
  if (guid != ime::kInputScopeProperty) return E_INVALIDARG;
  *property = Make<ScopeProperty>(ledger_, document, setup).detach();
  return S_OK;
}

STDMETHODIMP Context::GetDocumentMgr(ITfDocumentMgr** manager) {
  if (!manager) return E_INVALIDARG;
  *manager = nullptr;
  if (HRESULT failure = enter("ITfContext::GetDocumentMgr"); FAILED(failure)) return failure;
  if (!owner_) return S_FALSE;
  *manager = owner_;
  owner_->AddRef();
  return S_OK;
}

STDMETHODIMP Context::AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) {
  if (riid == __uuidof(ITfTextLayoutSink)) {
    if (HRESULT failure = enter("ITfSource::AdviseSink(ITfTextLayoutSink)"); FAILED(failure)) return failure;
    if (!sink || !cookie) return E_INVALIDARG;
    ComPtr<ITfTextLayoutSink> layouts;
    if (FAILED(sink->QueryInterface(__uuidof(ITfTextLayoutSink), layouts.put_void())) || !layouts) {
      return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = nextCookie_++;
    textLayoutSinks_[*cookie] = layouts;
    return S_OK;
  }
  if (HRESULT failure = enter("ITfSource::AdviseSink(ITfTextEditSink)"); FAILED(failure)) return failure;
  if (!sink || !cookie) return E_INVALIDARG;
  if (riid != __uuidof(ITfTextEditSink)) return CONNECT_E_CANNOTCONNECT;
  ComPtr<ITfTextEditSink> edits;
  if (FAILED(sink->QueryInterface(__uuidof(ITfTextEditSink), edits.put_void())) || !edits) return CONNECT_E_CANNOTCONNECT;
  *cookie = nextCookie_++;
  textEditSinks_[*cookie] = edits;
  return S_OK;
}

STDMETHODIMP Context::UnadviseSink(DWORD cookie) {
  if (textLayoutSinks_.count(cookie)) {
    if (HRESULT failure = enter("ITfSource::UnadviseSink(ITfTextLayoutSink)"); FAILED(failure)) return failure;
    textLayoutSinks_.erase(cookie);
    return S_OK;
  }
  if (HRESULT failure = enter("ITfSource::UnadviseSink(ITfTextEditSink)"); FAILED(failure)) return failure;
  return textEditSinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

STDMETHODIMP Context::InsertTextAtSelection(TfEditCookie ec, DWORD flags, WCHAR const* text, LONG length,
                                            ITfRange** range) {
  if (!range) return E_INVALIDARG;
  *range = nullptr;
  if (HRESULT failure = enter("ITfInsertAtSelection::InsertTextAtSelection"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, true); FAILED(locked)) return locked;
  if (!document->hasSelection) return E_FAIL;
  LONG start = document->selectionStart.pos;
  LONG end = document->selectionEnd.pos;
  if (!(flags & TF_IAS_QUERYONLY)) {
    if (length < 0) length = text ? static_cast<LONG>(wcslen(text)) : 0;
    document->replace(start, end, std::wstring_view(text ? text : L"", static_cast<size_t>(length)));
    end = start + length;
  }
  TfGravity const endGravity = document->backwardGravity ? TF_GRAVITY_BACKWARD : TF_GRAVITY_FORWARD;
  *range = Make<Range>(ledger_, document, start, end, TF_GRAVITY_BACKWARD, endGravity).detach();
  return S_OK;
}

STDMETHODIMP Context::StartComposition(TfEditCookie ec, ITfRange* range, ITfCompositionSink* sink,
                                       ITfComposition** composition) {
  if (!composition) return E_INVALIDARG;
  *composition = nullptr;
  if (HRESULT failure = enter("ITfContextComposition::StartComposition"); FAILED(failure)) return failure;
  if (HRESULT locked = document->check(ec, true); FAILED(locked)) return locked;
  Range* covered = Range::Of(range, document.get());
  if (!covered) return E_INVALIDARG;
  TfGravity const endGravity = document->backwardGravity ? TF_GRAVITY_BACKWARD : TF_GRAVITY_FORWARD;
  auto made = Make<Composition>(
      ledger_, this, Make<Range>(ledger_, document, covered->start.pos, covered->end.pos, TF_GRAVITY_BACKWARD, endGravity),
      sink);
  compositions_.push_back(made);
  *composition = made.detach();
  return S_OK;
}

STDMETHODIMP Context::GetCompartment(REFGUID guid, ITfCompartment** compartment) {
  if (!compartment) return E_INVALIDARG;
  *compartment = nullptr;
  return Guarded([&] {
    if (HRESULT failure = enter("ITfCompartmentMgr::GetCompartment"); FAILED(failure)) return failure;
    std::shared_ptr<ContextSetup> values = setup;
    *compartment =
        Make<Compartment>(ledger_, [values]() -> CompartmentValues& { return values->compartments; }, guid).detach();
    return S_OK;
  });
}

// Composition

Composition::Composition(std::shared_ptr<HostLedger> ledger, Context* owner, ComPtr<Range> covered,
                         ITfCompositionSink* compositionSink)
    : Fake(std::move(ledger)), context(owner), range(std::move(covered)), sink(compositionSink) {}

STDMETHODIMP Composition::GetRange(ITfRange** result) {
  if (!result) return E_INVALIDARG;
  *result = nullptr;
  if (HRESULT failure = enter("ITfComposition::GetRange"); FAILED(failure)) return failure;
  if (!context) return E_UNEXPECTED;
  return range->Clone(result);
}

STDMETHODIMP Composition::ShiftStart(TfEditCookie ec, ITfRange* start) {
  if (HRESULT failure = enter("ITfComposition::ShiftStart"); FAILED(failure)) return failure;
  if (!context) return E_UNEXPECTED;
  if (HRESULT locked = range->document->check(ec, true); FAILED(locked)) return locked;
  Range* to = Range::Of(start, range->document.get());
  if (!to || to->start.pos > range->end.pos) return E_INVALIDARG;
  range->start.pos = to->start.pos;
  return S_OK;
}

STDMETHODIMP Composition::ShiftEnd(TfEditCookie ec, ITfRange* end) {
  if (HRESULT failure = enter("ITfComposition::ShiftEnd"); FAILED(failure)) return failure;
  if (!context) return E_UNEXPECTED;
  if (HRESULT locked = range->document->check(ec, true); FAILED(locked)) return locked;
  Range* to = Range::Of(end, range->document.get());
  if (!to || to->end.pos < range->start.pos) return E_INVALIDARG;
  range->end.pos = to->end.pos;
  return S_OK;
}

STDMETHODIMP Composition::EndComposition(TfEditCookie ec) {
  if (HRESULT failure = enter("ITfComposition::EndComposition"); FAILED(failure)) return failure;
  if (!context) return E_UNEXPECTED;
  if (HRESULT locked = range->document->check(ec, true); FAILED(locked)) return locked;
  terminate(ec, false);
  return S_OK;
}

void Composition::terminate(TfEditCookie ec, bool notify) {
  ComPtr<Composition> alive(this);
  ComPtr<ITfCompositionSink> told = std::move(sink);
  // The sink is told while the composition still covers its text, which it may turn into readable
  // text with the write cookie it is given.
  if (notify && told) told->OnCompositionTerminated(ec, this);
  Context* owner = context;
  context = nullptr;
  if (owner) owner->forget(this);
}

// DocumentMgr

DocumentMgr::~DocumentMgr() {
  for (auto& context : stack) context->disconnect();
}

STDMETHODIMP DocumentMgr::GetTop(ITfContext** top) {
  if (!top) return E_INVALIDARG;
  *top = nullptr;
  if (HRESULT failure = enter("ITfDocumentMgr::GetTop"); FAILED(failure)) return failure;
  if (stack.empty()) return S_OK;
  *top = stack.back().get();
  (*top)->AddRef();
  return S_OK;
}

// ThreadMgr

STDMETHODIMP ThreadMgr::GetFocus(ITfDocumentMgr** result) {
  if (!result) return E_INVALIDARG;
  *result = nullptr;
  if (HRESULT failure = enter("ITfThreadMgr::GetFocus"); FAILED(failure)) return failure;
  if (!focus) return S_FALSE;
  *result = focus.get();
  (*result)->AddRef();
  return S_OK;
}

STDMETHODIMP ThreadMgr::AdviseKeyEventSink(TfClientId tid, ITfKeyEventSink* sink, BOOL foreground) {
  if (HRESULT failure = enter("ITfKeystrokeMgr::AdviseKeyEventSink"); FAILED(failure)) return failure;
  if (!sink || tid == 0) return E_INVALIDARG;
  if (keySink) return CONNECT_E_ADVISELIMIT;
  keySink = ComPtr<ITfKeyEventSink>(sink);
  keyClient = tid;
  keyForeground = foreground;
  return S_OK;
}

STDMETHODIMP ThreadMgr::UnadviseKeyEventSink(TfClientId tid) {
  if (HRESULT failure = enter("ITfKeystrokeMgr::UnadviseKeyEventSink"); FAILED(failure)) return failure;
  if (!keySink || tid != keyClient) return CONNECT_E_NOCONNECTION;
  keySink.reset();
  keyClient = 0;
  keyForeground = FALSE;
  return S_OK;
}

STDMETHODIMP ThreadMgr::AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) {
  bool manager = riid == __uuidof(ITfThreadMgrEventSink);
  bool focusSink = riid == __uuidof(ITfThreadFocusSink);
  std::string name = manager     ? "ITfSource::AdviseSink(ITfThreadMgrEventSink)"
                     : focusSink ? "ITfSource::AdviseSink(ITfThreadFocusSink)"
                                 : "ITfSource::AdviseSink";
  if (HRESULT failure = enter(name); FAILED(failure)) return failure;
  if (!sink || !cookie) return E_INVALIDARG;
  if (!manager && !focusSink) return CONNECT_E_CANNOTCONNECT;
  ComPtr<IUnknown> advised;
  if (FAILED(sink->QueryInterface(riid, advised.put_void())) || !advised) return CONNECT_E_CANNOTCONNECT;
  *cookie = nextCookie_++;
  sinks_[*cookie] = {riid, advised};
  return S_OK;
}

STDMETHODIMP ThreadMgr::UnadviseSink(DWORD cookie) {
  if (HRESULT failure = enter("ITfSource::UnadviseSink"); FAILED(failure)) return failure;
  return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

STDMETHODIMP ThreadMgr::GetCompartment(REFGUID guid, ITfCompartment** compartment) {
  if (!compartment) return E_INVALIDARG;
  *compartment = nullptr;
  return Guarded([&] {
    if (HRESULT failure = enter("ITfCompartmentMgr::GetCompartment"); FAILED(failure)) return failure;
    std::shared_ptr<CompartmentValues> values = compartments;
    *compartment =
        Make<Compartment>(ledger_, [values]() -> CompartmentValues& { return *values; }, guid, compartmentSinks).detach();
    return S_OK;
  });
}

// TsfHost

TsfHost::TsfHost(HostOptions options) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = HostWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // already registered by an earlier host is fine
  window_ = CreateWindowExW(0, kWindowClass, L"Wendrake test application", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                            480, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(window_);
  recreateEdit(options.editClass, options.editStyle);

  threadMgr_ = Make<ThreadMgr>(ledger);
  document_ = newDocument();
  document_->top()->document->backwardGravity = options.backwardGravity;
  document_->top()->document->transitory = options.transitory;
  threadMgr_->focus = document_;
}

TsfHost::~TsfHost() {
  release();
  for (auto& document : documents_) {
    for (auto& context : document->stack) {
      while (context->pump() > 0) {
      }
      // Compositions a service never ended hold its sink; TSF lets them go with the context.
      auto open = context->compositions();
      for (auto& composition : open) composition->terminate(0, false);
    }
    document->stack.clear();
  }
  documents_.clear();
  document_.reset();
  threadMgr_.reset();
  if (window_) DestroyWindow(window_);  // and its Edit child
  Settle();
  if (richEdit_) FreeLibrary(richEdit_);
}

void TsfHost::recreateEdit(wchar_t const* className, DWORD extraStyle) {
  if (edit_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(edit_);
  }
  if (!richEdit_ && _wcsnicmp(className, L"RichEdit", 8) == 0) richEdit_ = LoadLibraryW(L"riched20.dll");
  edit_ = CreateWindowExW(0, className, L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | extraStyle, 10, 10,
                          400, 28, window_, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(edit_));
  Settle();
  SetFocus(edit_);
  if (document_) {
    for (auto& context : document_->stack) context->setup->viewWindow = edit_;
  }
}

HRESULT TsfHost::create() {
  ComPtr<IClassFactory> factory;
  HRESULT result = ime::GetClassObject(ime::kTextService, __uuidof(IClassFactory), factory.put_void());
  if (FAILED(result)) return result;
  return create(factory.get());
}

HRESULT TsfHost::create(IClassFactory* factory) {
  return factory->CreateInstance(nullptr, __uuidof(ITfTextInputProcessorEx), processor_.put_void());
}

HRESULT TsfHost::activate(DWORD flags) {
  if (!processor_) {
    if (HRESULT result = create(); FAILED(result)) return result;
  }
  return processor_->ActivateEx(threadMgr_.get(), kClientId, flags);
}

HRESULT TsfHost::deactivate() { return processor_ ? processor_->Deactivate() : E_UNEXPECTED; }

void TsfHost::release() {
  if (!processor_) return;
  processor_->Deactivate();
  processor_.reset();
}

ime::TextService* TsfHost::service() const { return static_cast<ime::TextService*>(processor_.get()); }

ComPtr<DocumentMgr> TsfHost::newDocument() {
  auto document = Make<DocumentMgr>(ledger);
  auto context = Make<Context>(ledger, document.get());
  context->setup->viewWindow = edit_;
  document->stack.push_back(context);
  documents_.push_back(document);
  return document;
}

void TsfHost::focus(DocumentMgr* document) {
  ComPtr<DocumentMgr> previous = threadMgr_->focus;
  threadMgr_->focus = ComPtr<DocumentMgr>(document);
  notify<ITfThreadMgrEventSink>([&](ITfThreadMgrEventSink* sink) { sink->OnSetFocus(document, previous.get()); });
}

Context* TsfHost::push(DocumentMgr* document) {
  auto context = Make<Context>(ledger, document);
  context->setup->viewWindow = edit_;
  document->stack.push_back(context);
  notify<ITfThreadMgrEventSink>([&](ITfThreadMgrEventSink* sink) { sink->OnPushContext(context.get()); });
  return context.get();
}

void TsfHost::pop(DocumentMgr* document) {
  if (document->stack.size() < 2) return;
  ComPtr<Context> popped = document->stack.back();
  document->stack.pop_back();
  popped->disconnect();
  notify<ITfThreadMgrEventSink>([&](ITfThreadMgrEventSink* sink) { sink->OnPopContext(popped.get()); });
}

void TsfHost::uninit(DocumentMgr* document) {
  notify<ITfThreadMgrEventSink>([&](ITfThreadMgrEventSink* sink) { sink->OnUninitDocumentMgr(document); });
}

void TsfHost::threadFocus(bool focused) {
  notify<ITfThreadFocusSink>([&](ITfThreadFocusSink* sink) {
    if (focused) sink->OnSetThreadFocus();
    else sink->OnKillThreadFocus();
  });
}

void TsfHost::keyboardForeground(bool foreground) {
  if (ComPtr<ITfKeyEventSink> sink = threadMgr_->keySink) sink->OnSetFocus(foreground ? TRUE : FALSE);
}

int TsfHost::pump() {
  int ran = 0;
  for (auto& document : documents_) {
    for (auto& context : document->stack) ran += context->pump();
  }
  return ran;
}

Context* TsfHost::context() const { return threadMgr_->focus ? threadMgr_->focus->top() : nullptr; }

void TsfHost::type(std::wstring_view text) {
  Context* target = context();
  if (!target) return;
  if (target->document->transitory) {
    target->document->delivered += text;
    return;
  }
  target->applicationEdit([&](TfEditCookie) {
    Document& document = *target->document;
    LONG start = std::min(document.selectionStart.pos, document.selectionEnd.pos);
    LONG end = std::max(document.selectionStart.pos, document.selectionEnd.pos);
    document.replace(start, end, text);
    document.selectionStart.pos = document.selectionEnd.pos = start + static_cast<LONG>(text.size());
    document.selectionMoved = true;
  });
}

void TsfHost::insertAt(LONG position, std::wstring_view text) {
  Context* target = context();
  if (!target) return;
  target->applicationEdit([&](TfEditCookie) { target->document->replace(position, position, text); });
}

void TsfHost::select(LONG start, LONG end) {
  Context* target = context();
  if (!target) return;
  target->applicationEdit([&](TfEditCookie) {
    target->document->selectionStart.pos = start;
    target->document->selectionEnd.pos = end;
    target->document->hasSelection = true;
    target->document->selectionMoved = true;
  });
}

std::wstring TsfHost::text() const {
  Context* target = context();
  return target ? target->document->delivered + target->document->text : std::wstring();
}

void TsfHost::openKeyboard(bool open) {
  (*threadMgr_->compartments)[GUID_COMPARTMENT_KEYBOARD_OPENCLOSE] = open ? 1 : 0;
  std::vector<ComPtr<ITfCompartmentEventSink>> told;
  for (auto const& [cookie, advised] : threadMgr_->compartmentSinks->advised) {
    if (advised.first == GUID_COMPARTMENT_KEYBOARD_OPENCLOSE) told.push_back(advised.second);
  }
  for (auto const& sink : told) sink->OnChange(GUID_COMPARTMENT_KEYBOARD_OPENCLOSE);
  pump();
}

HRESULT TsfHost::session(TfClientId tid, bool write, std::function<void(TfEditCookie)> body) {
  Context* target = context();
  if (!target) return E_FAIL;
  auto edit = Make<HostSession>(ledger, std::move(body));
  return target->run(tid, edit.get(), write);
}

HRESULT TsfHost::read(std::function<void(TfEditCookie)> body) { return session(kClientId + 1, false, std::move(body)); }

HRESULT TsfHost::write(std::function<void(TfEditCookie)> body) { return session(kClientId + 1, true, std::move(body)); }

bool TsfHost::keyDown(UINT vk) {
  UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  return keyDown(vk, static_cast<LPARAM>(1 | (scan << 16)));
}

bool TsfHost::keyUp(UINT vk) {
  UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  return keyUp(vk, static_cast<LPARAM>(1 | (scan << 16) | (1u << 30) | (1u << 31)));
}

bool TsfHost::keyDown(UINT vk, LPARAM lParam) {
  BYTE state[256] = {};
  GetKeyboardState(state);
  state[vk] |= 0x80;
  SetKeyboardState(state);
  auto scan = static_cast<UINT>((lParam >> 16) & 0xFF);
  BOOL eaten = FALSE;
  ComPtr<ITfKeyEventSink> sink = threadMgr_->keySink;
  if (sink && threadMgr_->keyForeground) {
    ComPtr<Context> target(context());
    if (SUCCEEDED(sink->OnTestKeyDown(target.get(), vk, lParam, &eaten)) && eaten) {
      eaten = FALSE;
      if (FAILED(sink->OnKeyDown(target.get(), vk, lParam, &eaten))) eaten = FALSE;
    } else {
      eaten = FALSE;
    }
  }
  if (!eaten) {
    wchar_t typed[4] = {};
    if (ToUnicode(vk, scan, state, typed, 4, 0) == 1 && typed[0] >= 0x20) type(std::wstring_view(typed, 1));
  }
  pump();
  return eaten;
}

bool TsfHost::keyUp(UINT vk, LPARAM lParam) {
  BYTE state[256] = {};
  GetKeyboardState(state);
  state[vk] &= static_cast<BYTE>(~0x80);
  SetKeyboardState(state);
  BOOL eaten = FALSE;
  ComPtr<ITfKeyEventSink> sink = threadMgr_->keySink;
  if (sink && threadMgr_->keyForeground) {
    ComPtr<Context> target(context());
    if (SUCCEEDED(sink->OnTestKeyUp(target.get(), vk, lParam, &eaten)) && eaten) {
      eaten = FALSE;
      if (FAILED(sink->OnKeyUp(target.get(), vk, lParam, &eaten))) eaten = FALSE;
    } else {
      eaten = FALSE;
    }
  }
  pump();
  return eaten;
}

}  // namespace wendrake::test
