#pragma once

// The TSF text input processor: one object per application thread that activates the input method.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ime/candidate_window.h"
#include "ime/dictionary.h"
#include "ime/learning_channel.h"
#include "ime/rime_runtime.h"
#include "ime/tsf.h"

namespace wendrake::ime {

// The tracked sentence: strict UTF-8 without CR or LF, at most 4096 bytes.
struct SentenceState {
  static constexpr size_t kMaxBytes = 4096;

  // Advanced by every change of the text, each clear and each successful append. Nothing in the
  // service reads it (the packets carry the text and the process-wide generation); it is the
  // sentence's own record that a change happened, which the sentence tests check.
  uint64_t revision = 0;
  std::string text;

  void clear() noexcept {
    text.clear();
    ++revision;
  }
  // Adds `added` to the text (to an emptied text unless `continuing`). Text that is not strict UTF-8,
  // holds CR or LF, or would pass the limit clears the sentence instead; empty text changes nothing.
  bool append(std::string_view added, bool continuing) noexcept;
};

// Whether strict UTF-8 text holds a Han character (CJK ideographs and their extensions).
bool HasHanText(std::string_view text) noexcept;

class TextService final : public ITfTextInputProcessorEx,
                          public ITfKeyEventSink,
                          public ITfThreadMgrEventSink,
                          public ITfThreadFocusSink,
                          public ITfTextEditSink,
                          public ITfCompositionSink,
                          public ITfCompartmentEventSink,
                          public ITfTextLayoutSink {
 public:
  // Only CreateTextService makes one; only the final Release destroys it.
  TextService() noexcept;
  TextService(TextService const&) = delete;
  TextService& operator=(TextService const&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;

  // ITfTextInputProcessor, ITfTextInputProcessorEx
  STDMETHODIMP Activate(ITfThreadMgr* threadMgr, TfClientId clientId) noexcept override;
  STDMETHODIMP Deactivate() noexcept override;
  STDMETHODIMP ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) noexcept override;

  // ITfKeyEventSink
  STDMETHODIMP OnSetFocus(BOOL foreground) noexcept override;
  STDMETHODIMP OnTestKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept override;
  STDMETHODIMP OnKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept override;
  STDMETHODIMP OnTestKeyUp(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept override;
  STDMETHODIMP OnKeyUp(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept override;
  STDMETHODIMP OnPreservedKey(ITfContext* ctx, REFGUID guid, BOOL* eaten) noexcept override;

  // ITfThreadMgrEventSink
  STDMETHODIMP OnInitDocumentMgr(ITfDocumentMgr* doc) noexcept override;
  STDMETHODIMP OnUninitDocumentMgr(ITfDocumentMgr* doc) noexcept override;
  STDMETHODIMP OnSetFocus(ITfDocumentMgr* focus, ITfDocumentMgr* previous) noexcept override;
  STDMETHODIMP OnPushContext(ITfContext* ctx) noexcept override;
  STDMETHODIMP OnPopContext(ITfContext* ctx) noexcept override;

  // ITfThreadFocusSink
  STDMETHODIMP OnSetThreadFocus() noexcept override;
  STDMETHODIMP OnKillThreadFocus() noexcept override;

  // ITfTextEditSink
  STDMETHODIMP OnEndEdit(ITfContext* ctx, TfEditCookie ec, ITfEditRecord* record) noexcept override;

  // ITfCompositionSink
  STDMETHODIMP OnCompositionTerminated(TfEditCookie ec, ITfComposition* terminated) noexcept override;

  // ITfCompartmentEventSink: the thread manager's GUID_COMPARTMENT_KEYBOARD_OPENCLOSE
  STDMETHODIMP OnChange(REFGUID guid) noexcept override;

  // ITfTextLayoutSink: the application laid its text out anew (after GetTextExt had no answer, say)
  STDMETHODIMP OnLayoutChange(ITfContext* ctx, TfLayoutCode code, ITfContextView* view) noexcept override;

  // Binds the top context of the focused document manager, or nothing.
  void BindFocused() noexcept;
  void Bind(ITfContext* ctx) noexcept;
  // Runs `body` in an edit session on `ctx`: RequestEditSession's failure, else the session's result.
  [[nodiscard]] HRESULT Request(ITfContext* ctx, DWORD flags, std::function<HRESULT(TfEditCookie)> body,
                                bool holdService) noexcept;

  // The three ways of dropping what the service does; each sends a "reset" packet. Cancel and
  // ResetInEdit end the composition, leaving the letters typed in place of Rime's preedit.
  void Cancel() noexcept;
  void ResetInEdit(TfEditCookie ec) noexcept;
  // What both ways of ending a composition drop first: the Shift tap, the window, the engine's input,
  // the texts written and the tracked sentence.
  void DropInput() noexcept;
  void ClearTracking() noexcept;
  void DropShiftTap() noexcept;

  // Whether what the service wrote still reads back as written.
  bool Integrity(TfEditCookie ec) noexcept;
  bool AtOwnedEnd(TfEditCookie ec) noexcept;
  bool AtRunEnd(TfEditCookie ec) noexcept;
  bool Adjacent(TfEditCookie ec, ITfRange* range) noexcept;
  bool SelectionIs(TfEditCookie ec, ITfRange* range) noexcept;

  // Puts the caret at the end of `range`, which then becomes `caretRange`.
  [[nodiscard]] HRESULT Position(TfEditCookie ec, ITfRange* range) noexcept;
  // What a key taken by the key sink does, inside the read-write session of OnKeyDown or OnKeyUp;
  // these may throw (allocation), and the session body that calls them resets. `handled` (and `eaten`) is set whenever the document may have changed, so that the key that led
  // here is not typed by the application as well.
  [[nodiscard]] HRESULT HandleKey(TfEditCookie ec, int code, bool& handled, bool literal);
  [[nodiscard]] HRESULT HandleMixedAscii(TfEditCookie ec, char c, bool& eaten);
  [[nodiscard]] HRESULT FinishRawSpelling(TfEditCookie ec, bool& handled);
  [[nodiscard]] HRESULT AppendEnglish(TfEditCookie ec, char c, bool& handled);
  // Records text just written at `range` in the tracked sentence.
  void Confirm(TfEditCookie ec, ITfRange* range, std::string const& text, bool continuing) noexcept;
  // Tells the companion what is being typed: "preedit", "sentence" or "reset".
  void PublishLearning(TfEditCookie ec, bool composing) noexcept;

  // The Shift tap and the input mode.
  void StartShift(ITfContext* ctx, uint32_t vk, bool repeat, bool held);
  [[nodiscard]] HRESULT ToggleMode(ITfContext* ctx, TfEditCookie ec);
  // An engine with a Rime session: without one every key goes to the application.
  bool EngineUsable() const noexcept { return engine && engine->session != 0; }

  // Screen rectangle of `range` (or of the composition, else of `caretRange`) as the context's view
  // measures it; else the last one it measured; else the system caret; else the last one known.
  RECT Caret(TfEditCookie ec, ITfRange* range) noexcept;
  // Root window of the calling thread for the candidate window, or null.
  HWND CandidateOwner() noexcept;

  std::atomic<uint32_t> refCount{1};
  ComPtr<ITfThreadMgr> threadMgr;
  TfClientId clientId = 0;
  DWORD threadMgrCookie = TF_INVALID_COOKIE;
  DWORD threadFocusCookie = TF_INVALID_COOKIE;
  DWORD textEditCookie = TF_INVALID_COOKIE;
  DWORD textLayoutCookie = TF_INVALID_COOKIE;  // ITfTextLayoutSink on the bound context
  DWORD openCloseCookie = TF_INVALID_COOKIE;  // ITfCompartmentEventSink on the keyboard's open state
  bool keySinkAdvised = false;
  bool threadFocused = false;
  bool englishMode = false;
  bool sentenceActive = false;
  // The bound context is transitory (its static status says TS_SS_TRANSITORY): TSF keeps it for a
  // program without a text store, and committed text leaves it for the program as soon as the
  // composition ends. The sentence is then what the service committed and typed itself.
  bool transitory = false;
  ComPtr<ITfContext> context;
  ComPtr<ITfDocumentMgr> documentMgr;
  ComPtr<ITfComposition> composition;
  ComPtr<ITfRange> sentenceRange;
  ComPtr<ITfRange> caretRange;
  ComPtr<ITfRange> shiftSnapshot;
  uint32_t pendingShiftKey = 0;
  bool shiftClean = false;
  uint64_t shiftDownTick = 0;
  std::wstring compositionText;
  // The letters typed for `compositionText`, as Rime's raw input gave them when it was written:
  // what a cancelled composition leaves in the document. Empty when Rime did not give them.
  std::wstring compositionRaw;
  RECT lastCaretRect{0, 0, 0, 20};
  // The last rectangle the bound context's view gave: its answer while the view has none (no
  // layout yet, an empty range refused, text not visible).
  RECT viewCaretRect{};
  bool viewCaretKnown = false;
  SentenceState sentence;
  CandidateWindow window;
  std::unique_ptr<RimeEngine> engine;
  std::string streamId;
  std::unique_ptr<Dictionary> dictionary;
  std::unique_ptr<LearningChannel> channel;

 private:
  ~TextService();
  HRESULT ActivateSteps(ITfThreadMgr* manager, TfClientId id);
  // The bodies of the four key callbacks; they may throw, the callbacks catch.
  bool TestKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam);
  bool KeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam);
  bool TestKeyUp(ITfContext* ctx, WPARAM vk);
  void KeyUp(ITfContext* ctx, WPARAM vk, LPARAM lParam);
  // True while a sentence is tracked or a composition exists.
  bool Tracking() const noexcept { return sentenceActive || composition; }
  // Whether the service may take keys: a context, an engine, the thread's focus and an open keyboard.
  // A closed keyboard leaves every key to the application and ends what was under way.
  bool TakesKeys(ITfContext* ctx);
  // Watching the keyboard's open state, from activation to deactivation.
  void AdviseOpenClose() noexcept;
  void UnadviseOpenClose() noexcept;
  // A range at the selection with nothing inserted yet.
  [[nodiscard]] HRESULT InsertionPoint(TfEditCookie ec, ComPtr<ITfRange>& range) noexcept;
  // The steps of HandleKey. TakeKey feeds the key to Rime (false: the application gets it);
  // WriteCommit puts the commit in place of the preedit or at the selection (`committed` once it is
  // in the document); WritePreedit writes the preedit into the composition, starting one when
  // needed; EndEmptyComposition ends a composition that nothing is left of; ShowAfterKey checks the
  // document and shows the candidates or the gloss. The failing steps reset and set `handled`.
  bool TakeKey(TfEditCookie ec, int code, bool literal, EngineView& view, bool& handled);
  [[nodiscard]] HRESULT WriteCommit(TfEditCookie ec, std::string const& commit, ITfRange* range, bool& handled,
                                    bool& committed);
  [[nodiscard]] HRESULT WritePreedit(TfEditCookie ec, std::string const& preedit, ComPtr<ITfRange>& range,
                                     bool& handled, bool committed);
  void EndEmptyComposition(TfEditCookie ec);
  void ShowAfterKey(TfEditCookie ec, EngineView const& view);
};

// The glossary of an activation: beside the library, or none when the library's folder is unknown
// (a bare "\Resources\..." would name a folder at the drive root that anybody may create).
std::wstring GlossaryPath();

}  // namespace wendrake::ime
