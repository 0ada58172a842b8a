#pragma once

// An in-memory TSF host for testing the text service without a TSF application: a thread manager,
// document managers, contexts over one UTF-16 text with anchored ranges, edit sessions with checked
// cookies, compositions, views, properties and compartments, written from the documented behaviour
// of those interfaces. Only what the text service calls is implemented; the rest is E_NOTIMPL.
// Every fake object is counted in a ledger (leaks show at teardown), every call is counted, and any
// method can be made to fail.

#include <windows.h>

#include <olectl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ime/tsf.h"

namespace wendrake::ime {
class TextService;
}

namespace wendrake::test {

using ime::ComPtr;

// Live fake objects, calls per method, and injected failures. Method names are "Interface::Method";
// ITfSource::AdviseSink of the thread manager carries the sink's interface in parentheses.
// A failure in `failures` hits every call of its method, or only the next `failureBudget` calls when
// the method has a budget there.
struct HostLedger {
  int live = 0;
  std::map<std::string, int> calls;
  std::map<std::string, HRESULT> failures;
  std::map<std::string, int> failureBudget;
  // Told of every call before its failure is looked up: a test may arm failures of later calls.
  std::function<void(std::string const& method)> onCall;

  HRESULT enter(std::string const& method) {
    ++calls[method];
    if (onCall) onCall(method);
    auto failure = failures.find(method);
    if (failure == failures.end()) return S_OK;
    if (auto budget = failureBudget.find(method); budget != failureBudget.end()) {
      if (budget->second <= 0) return S_OK;
      --budget->second;
    }
    return failure->second;
  }
  // The next `times` calls of `method` fail, later ones work again.
  void fail(std::string const& method, int times, HRESULT failure = E_FAIL) {
    failures[method] = failure;
    failureBudget[method] = times;
  }
  void clearFailures() {
    failures.clear();
    failureBudget.clear();
  }
  int count(std::string const& method) const {
    auto found = calls.find(method);
    return found == calls.end() ? 0 : found->second;
  }
};

struct GuidLess {
  bool operator()(GUID const& a, GUID const& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};
// VT_I4 values of one compartment manager.
using CompartmentValues = std::map<GUID, LONG, GuidLess>;
// The ITfCompartmentEventSink advised to the compartments of one compartment manager, by cookie.
struct CompartmentSinks {
  std::map<DWORD, std::pair<GUID, ComPtr<ITfCompartmentEventSink>>> advised;
  DWORD nextCookie = 0x40;
};

// IUnknown for the fakes: QueryInterface over the listed interfaces, a counted reference.
template <typename Primary, typename... Others>
class Fake : public Primary, public Others... {
 public:
  explicit Fake(std::shared_ptr<HostLedger> ledger) : ledger_(std::move(ledger)) { ++ledger_->live; }
  Fake(Fake const&) = delete;
  Fake& operator=(Fake const&) = delete;
  virtual ~Fake() { --ledger_->live; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(Primary)) {
      *ppv = static_cast<Primary*>(this);
    } else {
      (void)((riid == __uuidof(Others) ? (*ppv = static_cast<Others*>(this), true) : false) || ...);
    }
    if (!*ppv) *ppv = extraInterface(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG remaining = --references_;
    if (remaining == 0) delete this;
    return remaining;
  }
  ULONG references() const { return references_; }

 protected:
  virtual void* extraInterface(REFIID) { return nullptr; }
  HRESULT enter(std::string const& method) { return ledger_->enter(method); }
  std::shared_ptr<HostLedger> ledger_;

 private:
  ULONG references_ = 1;
};

template <typename T, typename... Args>
ComPtr<T> Make(Args&&... args) {
  ComPtr<T> made;
  made.attach(new T(std::forward<Args>(args)...));
  return made;
}

// The same object through one of its interfaces.
template <typename Interface, typename T>
ComPtr<Interface> As(ComPtr<T> object) {
  ComPtr<Interface> result;
  result.attach(object.detach());
  return result;
}

struct Anchor {
  LONG pos = 0;
  TfGravity gravity = TF_GRAVITY_BACKWARD;
};

// The text of one context, its selection, every anchor into it, and the lock state.
class Document {
 public:
  Document();
  Document(Document const&) = delete;
  Document& operator=(Document const&) = delete;
  ~Document();

  // TF_E_NOLOCK unless `ec` is the cookie of the session under way (and writable when asked).
  HRESULT check(TfEditCookie ec, bool write) const;
  // Replaces [start, end) with `with`, moving every anchor by its gravity, and records the change.
  void replace(LONG start, LONG end, std::wstring_view with);
  void attach(Anchor* anchor) { anchors_.insert(anchor); }
  void detach(Anchor* anchor) { anchors_.erase(anchor); }

  std::wstring text;
  // The other model of anchors: ranges the host hands out have backward gravity at both ends, and
  // an anchor at the end of replaced text keeps to its gravity (the change is a deletion, then an
  // insertion), so a composition does not grow over text written into its range by others.
  bool backwardGravity = false;
  // Runs after every change of the text with the new text's place: a test may alter what was
  // written, as an application that corrects text as it arrives does.
  std::function<void(Document&, LONG start, LONG length)> afterReplace;
  // A program without a text store of its own (an IMM32 program): TSF gives it a transitory context,
  // whose static status says TS_SS_TRANSITORY and which holds only what a composition covers. At
  // the end of every write session the text outside the compositions leaves the context for the
  // application, appended to `delivered`, in an edit of the application's that the sinks are told of.
  bool transitory = false;
  std::wstring delivered;
  bool hasSelection = true;
  Anchor selectionStart{0, TF_GRAVITY_FORWARD};
  Anchor selectionEnd{0, TF_GRAVITY_FORWARD};
  TfActiveSelEnd activeEnd = TF_AE_END;

  TfEditCookie cookie = 0;    // the session or notification under way, 0 when unlocked
  bool writable = false;
  TfClientId holder = 0;      // the client whose session holds the lock; 0 in notifications
  TfClientId writer = 0;      // InWriteSession answers TRUE for this client while it is set
  std::vector<std::pair<LONG, LONG>> changes;  // text changed in the current write session
  bool selectionMoved = false;
  TfEditCookie nextCookie = 0x100;

 private:
  std::set<Anchor*> anchors_;
};

class Range final : public Fake<ITfRange> {
 public:
  Range(std::shared_ptr<HostLedger> ledger, std::shared_ptr<Document> document, LONG start, LONG end,
        TfGravity startGravity = TF_GRAVITY_BACKWARD, TfGravity endGravity = TF_GRAVITY_FORWARD);
  ~Range() override;

  STDMETHODIMP GetText(TfEditCookie ec, DWORD flags, WCHAR* text, ULONG capacity, ULONG* length) override;
  STDMETHODIMP SetText(TfEditCookie ec, DWORD flags, WCHAR const* text, LONG length) override;
  STDMETHODIMP GetFormattedText(TfEditCookie, IDataObject**) override { return E_NOTIMPL; }
  STDMETHODIMP GetEmbedded(TfEditCookie, REFGUID, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP InsertEmbedded(TfEditCookie, DWORD, IDataObject*) override { return E_NOTIMPL; }
  STDMETHODIMP ShiftStart(TfEditCookie, LONG, LONG*, TF_HALTCOND const*) override { return E_NOTIMPL; }
  STDMETHODIMP ShiftEnd(TfEditCookie ec, LONG count, LONG* shifted, TF_HALTCOND const* halt) override;
  STDMETHODIMP ShiftStartToRange(TfEditCookie, ITfRange*, TfAnchor) override { return E_NOTIMPL; }
  STDMETHODIMP ShiftEndToRange(TfEditCookie ec, ITfRange* range, TfAnchor anchor) override;
  STDMETHODIMP ShiftStartRegion(TfEditCookie, TfShiftDir, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP ShiftEndRegion(TfEditCookie, TfShiftDir, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP IsEmpty(TfEditCookie ec, BOOL* empty) override;
  STDMETHODIMP Collapse(TfEditCookie ec, TfAnchor anchor) override;
  STDMETHODIMP IsEqualStart(TfEditCookie, ITfRange*, TfAnchor, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP IsEqualEnd(TfEditCookie, ITfRange*, TfAnchor, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP CompareStart(TfEditCookie ec, ITfRange* with, TfAnchor anchor, LONG* result) override;
  STDMETHODIMP CompareEnd(TfEditCookie ec, ITfRange* with, TfAnchor anchor, LONG* result) override;
  STDMETHODIMP AdjustForInsert(TfEditCookie, ULONG, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP GetGravity(TfGravity*, TfGravity*) override { return E_NOTIMPL; }
  STDMETHODIMP SetGravity(TfEditCookie ec, TfGravity start, TfGravity end) override;
  STDMETHODIMP Clone(ITfRange** clone) override;
  STDMETHODIMP GetContext(ITfContext**) override { return E_NOTIMPL; }

  // The fake behind an ITfRange of this host's document, or null.
  static Range* Of(ITfRange* range, Document const* document);

  std::shared_ptr<Document> document;
  Anchor start;
  Anchor end;
};

// How ITfContextView::GetTextExt answers, as the documentation allows.
enum class TextExtAnswer {
  laidOut,       // the rectangle of the layout
  refusesEmpty,  // an empty range is refused (TS_E_INVALIDARG, which is E_INVALIDARG)
  notLaidOut,    // TF_E_NOLAYOUT until TsfHost::layOut, which then tells the layout sinks
  hidden,        // S_OK with {0, 0, 0, 0}: the text is not visible
};

struct ContextSetup {
  HWND viewWindow = nullptr;                        // ITfContextView::GetWnd
  std::function<RECT(LONG start, LONG end)> textExt;  // ITfContextView::GetTextExt; a fixed layout when empty
  TextExtAnswer textExtAnswer = TextExtAnswer::laidOut;
  std::optional<std::vector<InputScope>> scopes;    // the input-scope property; VT_EMPTY when none
  CompartmentValues compartments;
};

class DocumentMgr;
class Composition;

class Context final
    : public Fake<ITfContext, ITfSource, ITfInsertAtSelection, ITfContextComposition, ITfCompartmentMgr> {
 public:
  Context(std::shared_ptr<HostLedger> ledger, DocumentMgr* owner);
  ~Context() override;

  // ITfContext
  STDMETHODIMP RequestEditSession(TfClientId tid, ITfEditSession* session, DWORD flags, HRESULT* result) override;
  STDMETHODIMP InWriteSession(TfClientId tid, BOOL* writing) override;
  STDMETHODIMP GetSelection(TfEditCookie ec, ULONG index, ULONG count, TF_SELECTION* selection, ULONG* fetched) override;
  STDMETHODIMP SetSelection(TfEditCookie ec, ULONG count, TF_SELECTION const* selection) override;
  STDMETHODIMP GetStart(TfEditCookie, ITfRange**) override { return E_NOTIMPL; }
  STDMETHODIMP GetEnd(TfEditCookie, ITfRange**) override { return E_NOTIMPL; }
  STDMETHODIMP GetActiveView(ITfContextView** view) override;
  STDMETHODIMP EnumViews(IEnumTfContextViews**) override { return E_NOTIMPL; }
  STDMETHODIMP GetStatus(TF_STATUS* status) override;
  STDMETHODIMP GetProperty(REFGUID guid, ITfProperty** property) override;
  STDMETHODIMP GetAppProperty(REFGUID, ITfReadOnlyProperty**) override { return E_NOTIMPL; }
  STDMETHODIMP TrackProperties(GUID const**, ULONG, GUID const**, ULONG, ITfReadOnlyProperty**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP EnumProperties(IEnumTfProperties**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDocumentMgr(ITfDocumentMgr** manager) override;
  STDMETHODIMP CreateRangeBackup(TfEditCookie, ITfRange*, ITfRangeBackup**) override { return E_NOTIMPL; }

  // ITfSource: the text-edit and text-layout sinks
  STDMETHODIMP AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP UnadviseSink(DWORD cookie) override;

  // ITfInsertAtSelection
  STDMETHODIMP InsertTextAtSelection(TfEditCookie ec, DWORD flags, WCHAR const* text, LONG length,
                                     ITfRange** range) override;
  STDMETHODIMP InsertEmbeddedAtSelection(TfEditCookie, DWORD, IDataObject*, ITfRange**) override { return E_NOTIMPL; }

  // ITfContextComposition
  STDMETHODIMP StartComposition(TfEditCookie ec, ITfRange* range, ITfCompositionSink* sink,
                                ITfComposition** composition) override;
  STDMETHODIMP EnumCompositions(IEnumITfCompositionView**) override { return E_NOTIMPL; }
  STDMETHODIMP FindComposition(TfEditCookie, ITfRange*, IEnumITfCompositionView**) override { return E_NOTIMPL; }
  STDMETHODIMP TakeOwnership(TfEditCookie, ITfCompositionView*, ITfCompositionSink*, ITfComposition**) override {
    return E_NOTIMPL;
  }

  // ITfCompartmentMgr
  STDMETHODIMP GetCompartment(REFGUID guid, ITfCompartment** compartment) override;
  STDMETHODIMP ClearCompartment(TfClientId, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP EnumCompartments(IEnumGUID**) override { return E_NOTIMPL; }

  // Host side.
  // Runs `session` now with a fresh cookie, then (for a write session) the text-edit sinks.
  HRESULT run(TfClientId tid, ITfEditSession* session, bool write);
  // The application's own edit: a write session of no client, then OnEndEdit with its record.
  void applicationEdit(std::function<void(TfEditCookie)> const& edit, bool nullRecord = false);
  // Sends OnEndEdit to the text-edit sinks, reporting `writer` from InWriteSession.
  void endEdit(TfClientId writer, bool nullRecord);
  // The application has laid its text out: GetTextExt answers, and the layout sinks are told.
  void layOut();
  // Ends every composition in an application session, telling each composition's sink.
  void terminateCompositions();
  // Runs queued asynchronous sessions; returns how many ran.
  int pump();
  void disconnect() { owner_ = nullptr; }
  size_t textEditSinks() const { return textEditSinks_.size(); }
  size_t textLayoutSinks() const { return textLayoutSinks_.size(); }
  size_t queuedSessions() const { return queue_.size(); }
  std::vector<ComPtr<Composition>>& compositions() { return compositions_; }
  void forget(Composition* composition);

  std::shared_ptr<Document> document = std::make_shared<Document>();
  std::shared_ptr<ContextSetup> setup = std::make_shared<ContextSetup>();

 private:
  struct Queued {
    ComPtr<ITfEditSession> session;
    TfClientId tid;
    bool write;
  };
  // A transitory context hands the text outside its compositions to the application.
  void deliverTransitoryText();

  DocumentMgr* owner_;
  std::map<DWORD, ComPtr<ITfTextEditSink>> textEditSinks_;
  std::map<DWORD, ComPtr<ITfTextLayoutSink>> textLayoutSinks_;
  bool delivering_ = false;
  DWORD nextCookie_ = 0x10;
  std::deque<Queued> queue_;
  std::vector<ComPtr<Composition>> compositions_;
};

class Composition final : public Fake<ITfComposition> {
 public:
  Composition(std::shared_ptr<HostLedger> ledger, Context* context, ComPtr<Range> range, ITfCompositionSink* sink);

  STDMETHODIMP GetRange(ITfRange** range) override;
  STDMETHODIMP ShiftStart(TfEditCookie ec, ITfRange* start) override;
  STDMETHODIMP ShiftEnd(TfEditCookie ec, ITfRange* end) override;
  STDMETHODIMP EndComposition(TfEditCookie ec) override;

  // Ends it from the host's side; the sink is told when `notify`.
  void terminate(TfEditCookie ec, bool notify);

  Context* context;  // null once the composition has ended or its context is gone
  ComPtr<Range> range;
  ComPtr<ITfCompositionSink> sink;
};

class DocumentMgr final : public Fake<ITfDocumentMgr> {
 public:
  explicit DocumentMgr(std::shared_ptr<HostLedger> ledger) : Fake(std::move(ledger)) {}
  ~DocumentMgr() override;

  STDMETHODIMP CreateContext(TfClientId, DWORD, IUnknown*, ITfContext**, TfEditCookie*) override { return E_NOTIMPL; }
  STDMETHODIMP Push(ITfContext*) override { return E_NOTIMPL; }
  STDMETHODIMP Pop(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetTop(ITfContext** top) override;
  STDMETHODIMP GetBase(ITfContext**) override { return E_NOTIMPL; }
  STDMETHODIMP EnumContexts(IEnumTfContexts**) override { return E_NOTIMPL; }

  Context* top() const { return stack.empty() ? nullptr : stack.back().get(); }
  std::vector<ComPtr<Context>> stack;
};

class ThreadMgr final : public Fake<ITfThreadMgr, ITfKeystrokeMgr, ITfSource, ITfCompartmentMgr> {
 public:
  explicit ThreadMgr(std::shared_ptr<HostLedger> ledger) : Fake(std::move(ledger)) {}

  // ITfThreadMgr
  STDMETHODIMP Activate(TfClientId*) override { return E_NOTIMPL; }
  STDMETHODIMP Deactivate() override { return E_NOTIMPL; }
  STDMETHODIMP CreateDocumentMgr(ITfDocumentMgr**) override { return E_NOTIMPL; }
  STDMETHODIMP EnumDocumentMgrs(IEnumTfDocumentMgrs**) override { return E_NOTIMPL; }
  STDMETHODIMP GetFocus(ITfDocumentMgr** focus) override;
  STDMETHODIMP SetFocus(ITfDocumentMgr*) override { return E_NOTIMPL; }
  STDMETHODIMP AssociateFocus(HWND, ITfDocumentMgr*, ITfDocumentMgr**) override { return E_NOTIMPL; }
  STDMETHODIMP IsThreadFocus(BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP GetFunctionProvider(REFCLSID, ITfFunctionProvider**) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFunctionProviders(IEnumTfFunctionProviders**) override { return E_NOTIMPL; }
  STDMETHODIMP GetGlobalCompartment(ITfCompartmentMgr**) override { return E_NOTIMPL; }

  // ITfKeystrokeMgr
  STDMETHODIMP AdviseKeyEventSink(TfClientId tid, ITfKeyEventSink* sink, BOOL foreground) override;
  STDMETHODIMP UnadviseKeyEventSink(TfClientId tid) override;
  STDMETHODIMP GetForeground(CLSID*) override { return E_NOTIMPL; }
  STDMETHODIMP TestKeyDown(WPARAM, LPARAM, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP TestKeyUp(WPARAM, LPARAM, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP KeyDown(WPARAM, LPARAM, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP KeyUp(WPARAM, LPARAM, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreservedKey(ITfContext*, TF_PRESERVEDKEY const*, GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP IsPreservedKey(REFGUID, TF_PRESERVEDKEY const*, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP PreserveKey(TfClientId, REFGUID, TF_PRESERVEDKEY const*, WCHAR const*, ULONG) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP UnpreserveKey(REFGUID, TF_PRESERVEDKEY const*) override { return E_NOTIMPL; }
  STDMETHODIMP SetPreservedKeyDescription(REFGUID, WCHAR const*, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreservedKeyDescription(REFGUID, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP SimulatePreservedKey(ITfContext*, REFGUID, BOOL*) override { return E_NOTIMPL; }

  // ITfSource: ITfThreadMgrEventSink and ITfThreadFocusSink
  STDMETHODIMP AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP UnadviseSink(DWORD cookie) override;

  // ITfCompartmentMgr
  STDMETHODIMP GetCompartment(REFGUID guid, ITfCompartment** compartment) override;
  STDMETHODIMP ClearCompartment(TfClientId, REFGUID) override { return E_NOTIMPL; }
  STDMETHODIMP EnumCompartments(IEnumGUID**) override { return E_NOTIMPL; }

  // Host side.
  template <typename Sink>
  std::vector<ComPtr<Sink>> sinks() const {
    std::vector<ComPtr<Sink>> found;
    for (auto const& [cookie, advised] : sinks_) {
      if (advised.first == __uuidof(Sink)) found.emplace_back(static_cast<Sink*>(advised.second.get()));
    }
    return found;
  }
  size_t sinkCount() const { return sinks_.size(); }

  ComPtr<DocumentMgr> focus;
  ComPtr<ITfKeyEventSink> keySink;
  TfClientId keyClient = 0;
  BOOL keyForeground = FALSE;
  std::shared_ptr<CompartmentValues> compartments = std::make_shared<CompartmentValues>();
  std::shared_ptr<CompartmentSinks> compartmentSinks = std::make_shared<CompartmentSinks>();

 private:
  std::map<DWORD, std::pair<IID, ComPtr<IUnknown>>> sinks_;
  DWORD nextCookie_ = 0x20;
};

struct HostOptions {
  wchar_t const* editClass = L"Edit";
  DWORD editStyle = 0;  // added to the Edit child's style, e.g. ES_PASSWORD
  bool backwardGravity = false;  // Document::backwardGravity of the host's first context
  bool transitory = false;       // Document::transitory of the host's first context
};

// One application thread with TSF: an owner window with an Edit child, the thread manager and one
// focused document manager holding one context.
class TsfHost {
 public:
  static constexpr TfClientId kClientId = 0x5a;

  explicit TsfHost(HostOptions options = {});
  TsfHost(TsfHost const&) = delete;
  TsfHost& operator=(TsfHost const&) = delete;
  // Releases the service (after Deactivate when it is still active) and every fake.
  ~TsfHost();

  // The service, created through the class object as TSF does: the linked-in one, or `factory` (of a
  // library that the host's process loaded, say).
  HRESULT create();
  HRESULT create(IClassFactory* factory);
  HRESULT activate(DWORD flags = 0);
  HRESULT deactivate();
  // Deactivates when active, then releases the host's reference.
  void release();
  ime::TextService* service() const;
  ITfTextInputProcessorEx* processor() const { return processor_.get(); }

  // TSF events, sent to the sinks the service advised.
  ComPtr<DocumentMgr> newDocument();  // holding one context; not focused
  void focus(DocumentMgr* document);
  Context* push(DocumentMgr* document);
  void pop(DocumentMgr* document);
  void uninit(DocumentMgr* document);
  void threadFocus(bool focused);
  void keyboardForeground(bool foreground);
  int pump();

  // The focused top context, or null.
  Context* context() const;
  DocumentMgr* document() const { return document_.get(); }
  ThreadMgr* threadMgr() const { return threadMgr_.get(); }

  // The application's edits in the focused context, each followed by OnEndEdit.
  // In a transitory context the application types into its own text, which the context never sees.
  void type(std::wstring_view text);                  // replaces the selection, caret after it
  void insertAt(LONG position, std::wstring_view text);  // elsewhere; the selection follows the text
  void select(LONG start, LONG end);                 // moves the selection only
  // The text the application shows: what a transitory context delivered to it, then the context's.
  std::wstring text() const;
  // ImmSetOpenStatus of the application: the thread manager's GUID_COMPARTMENT_KEYBOARD_OPENCLOSE
  // set to 1 or 0, its event sinks told, then the queued sessions run.
  void openKeyboard(bool open);

  // A session of the test itself on the focused context.
  HRESULT read(std::function<void(TfEditCookie)> body);
  HRESULT write(std::function<void(TfEditCookie)> body);

  // Keys as TSF routes them: OnTestKeyDown, OnKeyDown when claimed; a key not eaten is typed.
  // Without an lParam, the key's scan code with a repeat count of 1 (and the key-up bits).
  bool keyDown(UINT vk);
  bool keyUp(UINT vk);
  bool keyDown(UINT vk, LPARAM lParam);
  bool keyUp(UINT vk, LPARAM lParam);

  HWND window() const { return window_; }
  HWND edit() const { return edit_; }
  // Replaces the Edit child (class and extra style) and gives it the focus.
  void recreateEdit(wchar_t const* className, DWORD extraStyle);

  std::shared_ptr<HostLedger> ledger = std::make_shared<HostLedger>();

 private:
  template <typename Sink, typename Call>
  void notify(Call call) {
    for (auto const& sink : threadMgr_->sinks<Sink>()) call(sink.get());
  }
  HRESULT session(TfClientId tid, bool write, std::function<void(TfEditCookie)> body);

  HWND window_ = nullptr;
  HWND edit_ = nullptr;
  HMODULE richEdit_ = nullptr;
  ComPtr<ThreadMgr> threadMgr_;
  ComPtr<DocumentMgr> document_;
  std::vector<ComPtr<DocumentMgr>> documents_;
  ComPtr<ITfTextInputProcessorEx> processor_;
};

}  // namespace wendrake::test
