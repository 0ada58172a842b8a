// Creation, COM identity, activation, the context the service is bound to, and edit sessions.
#include "ime/text_service.h"

#include <new>
#include <utility>

#include "ime/factory.h"
#include "ime/module.h"
#include "ime/text_service_detail.h"

namespace wendrake::ime {
namespace {

// One edit session: the body runs with the cookie TSF grants. It holds the service only when asked,
// so that a queued session never keeps a service alive.
class EditSession final : public ITfEditSession {
 public:
  EditSession(TextService* service, std::function<HRESULT(TfEditCookie)> body) noexcept
      : service_(service), body_(std::move(body)) {
    ++g_objects;
  }
  EditSession(EditSession const&) = delete;
  EditSession& operator=(EditSession const&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(ITfEditSession)) return E_NOINTERFACE;
    *ppv = static_cast<ITfEditSession*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++refCount_; }
  STDMETHODIMP_(ULONG) Release() noexcept override {
    ULONG remaining = --refCount_;
    if (remaining == 0) {
      delete this;
      --g_objects;
    }
    return remaining;
  }
  STDMETHODIMP DoEditSession(TfEditCookie ec) noexcept override {
    try {
      return body_ ? body_(ec) : E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~EditSession() = default;
  std::atomic<uint32_t> refCount_{1};
  ComPtr<TextService> service_;
  std::function<HRESULT(TfEditCookie)> body_;
};

// Queries `from` for T; a success that hands out nothing counts as E_NOINTERFACE.
template <typename T, typename U>
HRESULT Query(ComPtr<U> const& from, ComPtr<T>& to) noexcept {
  HRESULT result = from.query(to);
  if (SUCCEEDED(result) && !to) result = E_NOINTERFACE;
  return result;
}

}  // namespace

namespace detail {

std::wstring GlossaryPathIn(std::wstring const& directory) {
  if (directory.empty()) return {};
  return directory + L"\\Resources\\cedict.tsv";
}

}  // namespace detail

std::wstring GlossaryPath() { return detail::GlossaryPathIn(ModuleDirectory()); }

HRESULT CreateTextService(REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* service = new (std::nothrow) TextService();
  if (!service) return E_OUTOFMEMORY;
  HRESULT result = service->QueryInterface(riid, ppv);
  service->Release();  // an unknown riid destroys it here
  return result;
}

TextService::TextService() noexcept {
  ++g_objects;
  try {
    streamId = NewStreamId();
  } catch (...) {
    streamId.clear();  // Packet refuses every packet of a service without a stream
  }
}

TextService::~TextService() {
  Deactivate();
  channel.reset();  // stops and joins its thread
  engine.reset();
  dictionary.reset();
}

STDMETHODIMP TextService::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ITfTextInputProcessor) ||
      riid == __uuidof(ITfTextInputProcessorEx)) {
    *ppv = static_cast<ITfTextInputProcessorEx*>(this);
  } else if (riid == __uuidof(ITfKeyEventSink)) {
    *ppv = static_cast<ITfKeyEventSink*>(this);
  } else if (riid == __uuidof(ITfThreadMgrEventSink)) {
    *ppv = static_cast<ITfThreadMgrEventSink*>(this);
  } else if (riid == __uuidof(ITfThreadFocusSink)) {
    *ppv = static_cast<ITfThreadFocusSink*>(this);
  } else if (riid == __uuidof(ITfTextEditSink)) {
    *ppv = static_cast<ITfTextEditSink*>(this);
  } else if (riid == __uuidof(ITfCompositionSink)) {
    *ppv = static_cast<ITfCompositionSink*>(this);
  } else if (riid == __uuidof(ITfCompartmentEventSink)) {
    *ppv = static_cast<ITfCompartmentEventSink*>(this);
  } else if (riid == __uuidof(ITfTextLayoutSink)) {
    *ppv = static_cast<ITfTextLayoutSink*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) TextService::AddRef() noexcept { return ++refCount; }

STDMETHODIMP_(ULONG) TextService::Release() noexcept {
  ULONG remaining = --refCount;
  if (remaining == 0) {
    delete this;
    --g_objects;  // after every member, the channel's thread included, is gone
  }
  return remaining;
}

STDMETHODIMP TextService::ActivateEx(ITfThreadMgr* manager, TfClientId id, DWORD flags) noexcept {
  if (flags & TF_TMAE_SECUREMODE) return E_ACCESSDENIED;  // never on the secure desktop
  return Activate(manager, id);
}

STDMETHODIMP TextService::Activate(ITfThreadMgr* manager, TfClientId id) noexcept {
  if (!manager) return E_INVALIDARG;
  if (threadMgr) return E_UNEXPECTED;
  try {
    return ActivateSteps(manager, id);
  } catch (...) {
    Deactivate();
    return E_FAIL;
  }
}

HRESULT TextService::ActivateSteps(ITfThreadMgr* manager, TfClientId id) {
  threadMgr = ComPtr<ITfThreadMgr>(manager);
  clientId = id;
  englishMode = false;

  // Each new object is made before the old one goes, so the process's Rime runtime stays up.
  engine = std::make_unique<RimeEngine>();
  std::wstring const glossary = GlossaryPath();
  if (glossary.empty()) {
    dictionary.reset();
  } else {
    dictionary = std::make_unique<Dictionary>(glossary);
  }
  // A channel that cannot be made (its object or its queue cannot be allocated) costs the learning
  // packets, not the activation: the previous activation's channel stays, or the service has none.
  try {
    channel = std::make_unique<LearningChannel>();
  } catch (...) {
  }

  ComPtr<ITfKeystrokeMgr> keystrokes;
  HRESULT result = Query(threadMgr, keystrokes);
  if (SUCCEEDED(result)) result = keystrokes->AdviseKeyEventSink(clientId, static_cast<ITfKeyEventSink*>(this), TRUE);
  if (FAILED(result)) {
    Deactivate();
    return result;
  }
  keySinkAdvised = true;

  ComPtr<ITfSource> source;
  result = Query(threadMgr, source);
  DWORD cookie = TF_INVALID_COOKIE;
  if (SUCCEEDED(result)) {
    result = source->AdviseSink(__uuidof(ITfThreadMgrEventSink), static_cast<ITfThreadMgrEventSink*>(this), &cookie);
    if (SUCCEEDED(result)) threadMgrCookie = cookie;
  }
  if (SUCCEEDED(result)) {
    cookie = TF_INVALID_COOKIE;
    result = source->AdviseSink(__uuidof(ITfThreadFocusSink), static_cast<ITfThreadFocusSink*>(this), &cookie);
    if (SUCCEEDED(result)) threadFocusCookie = cookie;
  }
  if (FAILED(result)) {
    Deactivate();
    return result;
  }

  AdviseOpenClose();  // without it, the key sink still reads the open state at each key
  threadFocused = true;
  BindFocused();
  return S_OK;
}

void TextService::AdviseOpenClose() noexcept {
  ComPtr<ITfCompartment> compartment = detail::Compartment(threadMgr.get(), GUID_COMPARTMENT_KEYBOARD_OPENCLOSE);
  ComPtr<ITfSource> source;
  DWORD cookie = TF_INVALID_COOKIE;
  if (compartment && SUCCEEDED(Query(compartment, source)) &&
      SUCCEEDED(source->AdviseSink(__uuidof(ITfCompartmentEventSink), static_cast<ITfCompartmentEventSink*>(this),
                                   &cookie))) {
    openCloseCookie = cookie;
  }
}

void TextService::UnadviseOpenClose() noexcept {
  if (openCloseCookie == TF_INVALID_COOKIE) return;
  ComPtr<ITfCompartment> compartment = detail::Compartment(threadMgr.get(), GUID_COMPARTMENT_KEYBOARD_OPENCLOSE);
  ComPtr<ITfSource> source;
  if (compartment && SUCCEEDED(Query(compartment, source))) source->UnadviseSink(openCloseCookie);
  openCloseCookie = TF_INVALID_COOKIE;
}

STDMETHODIMP TextService::OnChange(REFGUID guid) noexcept {
  // Closed: a composition ends as a cancel ends it, the letters typed left in place, and the sentence
  // goes, since what the application types meanwhile may never reach a transitory context.
  if (guid == GUID_COMPARTMENT_KEYBOARD_OPENCLOSE && Tracking() && detail::KeyboardClosed(threadMgr.get())) Cancel();
  return S_OK;
}

STDMETHODIMP TextService::Deactivate() noexcept {
  if (!threadMgr) return S_OK;
  Bind(nullptr);
  UnadviseOpenClose();

  if (threadMgrCookie != TF_INVALID_COOKIE || threadFocusCookie != TF_INVALID_COOKIE) {
    ComPtr<ITfSource> source;
    if (SUCCEEDED(Query(threadMgr, source))) {
      if (threadMgrCookie != TF_INVALID_COOKIE) source->UnadviseSink(threadMgrCookie);
      if (threadFocusCookie != TF_INVALID_COOKIE) source->UnadviseSink(threadFocusCookie);
    }
    threadMgrCookie = TF_INVALID_COOKIE;
    threadFocusCookie = TF_INVALID_COOKIE;
  }
  if (keySinkAdvised) {
    ComPtr<ITfKeystrokeMgr> keystrokes;
    if (SUCCEEDED(Query(threadMgr, keystrokes))) keystrokes->UnadviseKeyEventSink(clientId);
    keySinkAdvised = false;
  }

  threadMgr.reset();
  clientId = 0;
  threadFocused = false;
  return S_OK;
}

void TextService::BindFocused() noexcept {
  if (!threadMgr) return;
  ComPtr<ITfDocumentMgr> focus;
  ComPtr<ITfContext> top;
  if (SUCCEEDED(threadMgr->GetFocus(focus.put())) && focus) {
    if (FAILED(focus->GetTop(top.put()))) top.reset();
  }
  Bind(top.get());
}

void TextService::Bind(ITfContext* ctx) noexcept {
  if (ctx == context.get()) return;
  Cancel();  // ends a composition in the context being left
  if (textEditCookie != TF_INVALID_COOKIE || textLayoutCookie != TF_INVALID_COOKIE) {
    ComPtr<ITfSource> source;
    if (SUCCEEDED(Query(context, source))) {
      if (textEditCookie != TF_INVALID_COOKIE) source->UnadviseSink(textEditCookie);
      if (textLayoutCookie != TF_INVALID_COOKIE) source->UnadviseSink(textLayoutCookie);
    }
    textEditCookie = TF_INVALID_COOKIE;
    textLayoutCookie = TF_INVALID_COOKIE;
  }
  context.reset();
  documentMgr.reset();
  transitory = false;
  viewCaretKnown = false;
  if (!ctx) return;

  context = ComPtr<ITfContext>(ctx);
  // Static flags: they cannot change while the context lives.
  TF_STATUS status{};
  transitory = SUCCEEDED(ctx->GetStatus(&status)) && (status.dwStaticFlags & TF_SS_TRANSITORY) != 0;
  ComPtr<ITfDocumentMgr> doc;
  if (SUCCEEDED(ctx->GetDocumentMgr(doc.put()))) documentMgr = doc;
  ComPtr<ITfSource> source;
  DWORD cookie = TF_INVALID_COOKIE;
  if (FAILED(Query(context, source))) return;
  if (SUCCEEDED(source->AdviseSink(__uuidof(ITfTextEditSink), static_cast<ITfTextEditSink*>(this), &cookie))) {
    textEditCookie = cookie;
  }
  cookie = TF_INVALID_COOKIE;
  if (SUCCEEDED(source->AdviseSink(__uuidof(ITfTextLayoutSink), static_cast<ITfTextLayoutSink*>(this), &cookie))) {
    textLayoutCookie = cookie;
  }
}

HRESULT TextService::Request(ITfContext* ctx, DWORD flags, std::function<HRESULT(TfEditCookie)> body,
                             bool holdService) noexcept {
  if (!ctx || clientId == 0) return E_FAIL;
  auto* session = new (std::nothrow) EditSession(holdService ? this : nullptr, std::move(body));
  if (!session) return E_OUTOFMEMORY;
  HRESULT sessionResult = E_FAIL;
  HRESULT result = ctx->RequestEditSession(clientId, session, flags, &sessionResult);
  session->Release();
  return FAILED(result) ? result : sessionResult;
}

// ITfThreadMgrEventSink

STDMETHODIMP TextService::OnInitDocumentMgr(ITfDocumentMgr*) noexcept { return S_OK; }

STDMETHODIMP TextService::OnUninitDocumentMgr(ITfDocumentMgr* doc) noexcept {
  if (doc && doc == documentMgr.get()) Bind(nullptr);
  return S_OK;
}

STDMETHODIMP TextService::OnSetFocus(ITfDocumentMgr*, ITfDocumentMgr*) noexcept {
  BindFocused();
  return S_OK;
}

STDMETHODIMP TextService::OnPushContext(ITfContext*) noexcept {
  BindFocused();
  return S_OK;
}

STDMETHODIMP TextService::OnPopContext(ITfContext*) noexcept {
  BindFocused();
  return S_OK;
}

// ITfThreadFocusSink

STDMETHODIMP TextService::OnSetThreadFocus() noexcept {
  threadFocused = true;
  BindFocused();
  return S_OK;
}

STDMETHODIMP TextService::OnKillThreadFocus() noexcept {
  threadFocused = false;
  Cancel();
  return S_OK;
}

}  // namespace wendrake::ime
