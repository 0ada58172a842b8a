// ITfKeyEventSink: the keyboard foreground, which keys the service takes, the Shift tap that switches
// between Chinese and English, and the mode switch itself.
#include "ime/key_routing.h"
#include "ime/text_service.h"
#include "ime/text_service_detail.h"

namespace wendrake::ime {
namespace {

// The keyboard state of the thread for one key event, read once: each GetKeyState is a server call
// under Wine (about 30 µs), and one GetKeyboardState answers every test of the key alike.
class KeyboardState {
 public:
  KeyboardState() noexcept : read_(::GetKeyboardState(bytes_) != FALSE) {}
  bool read() const noexcept { return read_; }
  bool down(int vk) const noexcept { return read_ && (bytes_[vk] & 0x80) != 0; }
  bool toggled(int vk) const noexcept { return read_ && (bytes_[vk] & 0x01) != 0; }
  BYTE const* bytes() const noexcept { return bytes_; }

 private:
  BYTE bytes_[256] = {};
  bool read_;
};

KeyInput Key(uint32_t vk, KeyboardState const& state) {
  KeyInput key;
  key.vk = vk;
  key.shift = state.down(VK_SHIFT);
  key.ctrl = state.down(VK_CONTROL);
  key.alt = state.down(VK_MENU);
  key.win = state.down(VK_LWIN) || state.down(VK_RWIN);
  key.capsLock = state.toggled(VK_CAPITAL);
  return key;
}

bool IsShiftKey(WPARAM vk) { return vk == VK_SHIFT || vk == VK_LSHIFT || vk == VK_RSHIFT; }
bool IsLetter(uint32_t vk) { return vk >= 'A' && vk <= 'Z'; }
bool Modified(KeyInput const& key) { return key.ctrl || key.alt || key.win; }

// VK_SHIFT told apart by its scan code (bits 16 to 23 of lParam).
uint32_t ShiftSide(WPARAM vk, LPARAM lParam) {
  if (vk != VK_SHIFT) return static_cast<uint32_t>(vk);
  UINT const scan = static_cast<UINT>((lParam >> 16) & 0xFF);
  UINT const side = ::MapVirtualKeyW(scan, MAPVK_VSC_TO_VK_EX);
  return side == VK_LSHIFT || side == VK_RSHIFT ? side : VK_SHIFT;
}

// Any key but Shift held, mouse buttons included; true when the state cannot be read.
bool OtherKeyHeld(KeyboardState const& state) {
  if (!state.read()) return true;
  for (int vk = 1; vk < 256; ++vk) {
    if (vk == VK_SHIFT || vk == VK_LSHIFT || vk == VK_RSHIFT) continue;
    if (state.down(vk)) return true;
  }
  return false;
}

bool AnotherShift(uint32_t vk, KeyboardState const& state) {
  if (vk == VK_LSHIFT) return state.down(VK_RSHIFT);
  if (vk == VK_RSHIFT) return state.down(VK_LSHIFT);
  return state.down(VK_LSHIFT) && state.down(VK_RSHIFT);
}

// The printable ASCII character the active layout gives the key, when it may join the tracked run.
char MixedAscii(KeyInput const& key, LPARAM lParam, KeyboardState const& state, bool sentenceActive,
                bool composing) {
  if (!sentenceActive && !composing) return 0;
  if (key.ctrl || key.alt || key.win || !state.read()) return 0;
  wchar_t typed[4] = {};
  UINT const scan = static_cast<UINT>((lParam >> 16) & 0xFF);
  // Flags 4: the call leaves the keyboard state (dead keys included) as it was.
  if (::ToUnicodeEx(key.vk, scan, state.bytes(), typed, 4, 4, ::GetKeyboardLayout(0)) != 1) return 0;
  if (typed[0] < 0x20 || typed[0] > 0x7E) return 0;
  if ((lParam & 0xFFFF) != 1) return 0;  // an auto-repeated key
  if (!detail::MixedAsciiKey(key.vk, key.shift)) return 0;
  return static_cast<char>(typed[0]);
}

// A key callback's answer before its body runs: E_POINTER without an out pointer, otherwise "not
// eaten", which stands whenever the body declines the key or fails.
HRESULT NotEaten(BOOL* eaten) noexcept {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  return S_OK;
}

}  // namespace

STDMETHODIMP TextService::OnSetFocus(BOOL foreground) noexcept {
  if (!foreground) Cancel();
  return S_OK;
}

STDMETHODIMP TextService::OnPreservedKey(ITfContext*, REFGUID, BOOL* eaten) noexcept { return NotEaten(eaten); }

STDMETHODIMP TextService::OnTestKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept {
  if (HRESULT result = NotEaten(eaten); FAILED(result)) return result;
  try {
    *eaten = TestKeyDown(ctx, vk, lParam) ? TRUE : FALSE;
  } catch (...) {
    Cancel();
    *eaten = FALSE;
  }
  return S_OK;
}

STDMETHODIMP TextService::OnKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept {
  if (HRESULT result = NotEaten(eaten); FAILED(result)) return result;
  try {
    *eaten = KeyDown(ctx, vk, lParam) ? TRUE : FALSE;
  } catch (...) {
    Cancel();
    *eaten = FALSE;
  }
  return S_OK;
}

STDMETHODIMP TextService::OnTestKeyUp(ITfContext* ctx, WPARAM vk, LPARAM, BOOL* eaten) noexcept {
  if (HRESULT result = NotEaten(eaten); FAILED(result)) return result;
  try {
    *eaten = TestKeyUp(ctx, vk) ? TRUE : FALSE;
  } catch (...) {
    Cancel();
    *eaten = FALSE;
  }
  return S_OK;
}

STDMETHODIMP TextService::OnKeyUp(ITfContext* ctx, WPARAM vk, LPARAM lParam, BOOL* eaten) noexcept {
  if (HRESULT result = NotEaten(eaten); FAILED(result)) return result;
  try {
    KeyUp(ctx, vk, lParam);  // never eats
  } catch (...) {
    Cancel();
  }
  return S_OK;
}

bool TextService::TakesKeys(ITfContext* ctx) {
  if (!ctx || !EngineUsable() || !threadFocused) return false;
  if (!detail::KeyboardClosed(threadMgr.get())) return true;
  if (Tracking()) Cancel();  // closed while nobody told the service
  return false;
}

bool TextService::TestKeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam) {
  if (!TakesKeys(ctx)) {
    DropShiftTap();
    return false;
  }
  if (ctx != context.get()) Bind(ctx);
  KeyboardState const state;
  KeyInput const key = Key(static_cast<uint32_t>(vk), state);

  // Each test is a read-only look at the document; `owned` adds that the caret sits at the end of
  // what the service owns.
  auto ask = [&](bool owned) {
    bool yes = false;
    HRESULT result = Request(ctx, kSyncRead, [&](TfEditCookie ec) -> HRESULT {
      yes = !detail::IsPassword(ctx, threadMgr.get(), ec) && (!owned || (Integrity(ec) && AtOwnedEnd(ec)));
      return S_OK;
    }, true);
    if (SUCCEEDED(result) && yes) return true;
    Cancel();
    return false;
  };

  if (IsShiftKey(vk)) return ask(false);
  DropShiftTap();
  if (vk == VK_CAPITAL && !key.shift && !Modified(key)) {
    if (!Tracking()) return false;  // nothing to check, nothing cancelled
    return ask(true);
  }
  if (key.capsLock || englishMode || (key.shift && IsLetter(key.vk))) {
    if (!MixedAscii(key, lParam, state, sentenceActive, static_cast<bool>(composition))) {
      if (Tracking()) Cancel();
      return false;
    }
    return ask(true);
  }
  KeyRoute const route = RouteKey(key, static_cast<bool>(composition), !sentence.text.empty());
  if (!route.routed) {
    Cancel();
    return false;
  }
  return ask(false);
}

bool TextService::KeyDown(ITfContext* ctx, WPARAM vk, LPARAM lParam) {
  if (ctx != context.get() || !TakesKeys(ctx)) {
    DropShiftTap();
    return false;
  }
  KeyboardState const state;
  KeyInput const key = Key(static_cast<uint32_t>(vk), state);

  if (IsShiftKey(vk)) {
    bool const held = Modified(key) || OtherKeyHeld(state);
    // Bit 30: the key was already down; a repeat count above 1 also means auto-repeat.
    bool const repeat = (static_cast<uint64_t>(lParam) & 0x4000FFFE) != 0;
    StartShift(ctx, ShiftSide(vk, lParam), repeat, held);
    return false;  // the application always sees Shift
  }
  DropShiftTap();

  if (vk == VK_CAPITAL && !key.shift && !Modified(key)) {
    if (Tracking()) {
      bool keep = false;
      HRESULT result = Request(ctx, kSyncRead, [&](TfEditCookie ec) -> HRESULT {
        keep = !detail::IsPassword(ctx, threadMgr.get(), ec) && Integrity(ec) && AtOwnedEnd(ec);
        return S_OK;
      }, true);
      if (FAILED(result) || !keep) Cancel();
    }
    return false;  // CapsLock always reaches the system
  }

  if (englishMode || key.capsLock || (key.shift && IsLetter(key.vk))) {
    char const c = MixedAscii(key, lParam, state, sentenceActive, static_cast<bool>(composition));
    if (!c) {
      if (Tracking()) Cancel();
      return false;
    }
    bool eaten = false;
    bool ran = false;
    (void)Request(ctx, kSyncReadWrite, [&](TfEditCookie ec) -> HRESULT {
      ran = true;
      try {
        return HandleMixedAscii(ec, c, eaten);
      } catch (...) {
        ResetInEdit(ec);
        eaten = false;
        return E_FAIL;
      }
    }, true);
    if (!ran) Cancel();
    return eaten;
  }

  KeyRoute const route = RouteKey(key, static_cast<bool>(composition), !sentence.text.empty());
  if (!route.routed) return false;
  bool handled = false;
  bool ran = false;
  (void)Request(ctx, kSyncReadWrite, [&](TfEditCookie ec) -> HRESULT {
    ran = true;
    if (detail::IsPassword(ctx, threadMgr.get(), ec) || !Integrity(ec)) {
      ResetInEdit(ec);
      return S_OK;
    }
    try {
      return HandleKey(ec, route.code, handled, route.literal);
    } catch (...) {
      ResetInEdit(ec);
      handled = false;
      return E_FAIL;
    }
  }, true);
  if (!ran) Cancel();
  // Eaten whenever the body took the key, even when a later step failed: a commit already written
  // must not be followed by the application typing the same space or digit.
  return ran && handled;
}

bool TextService::TestKeyUp(ITfContext* ctx, WPARAM vk) {
  if (!IsShiftKey(vk) || ctx != context.get() || !TakesKeys(ctx)) {
    DropShiftTap();
    return false;
  }
  if (!pendingShiftKey) return false;
  bool yes = false;
  HRESULT result = Request(ctx, kSyncRead, [&](TfEditCookie ec) -> HRESULT {
    yes = !detail::IsPassword(ctx, threadMgr.get(), ec);
    return S_OK;
  }, true);
  if (SUCCEEDED(result) && yes) return true;
  Cancel();
  return false;
}

void TextService::KeyUp(ITfContext* ctx, WPARAM vk, LPARAM lParam) {
  if (!IsShiftKey(vk) || ctx != context.get() || !TakesKeys(ctx)) {
    DropShiftTap();
    return;
  }
  uint32_t const released = ShiftSide(vk, lParam);
  uint64_t const now = ::GetTickCount64();
  KeyboardState const state;
  KeyInput const key = Key(released, state);
  bool const held = Modified(key) || OtherKeyHeld(state);
  bool const other = AnotherShift(released, state);
  if (released == pendingShiftKey && !held && !other && shiftClean && detail::ShiftTapInTime(now, shiftDownTick)) {
    pendingShiftKey = 0;
    shiftClean = false;
    shiftDownTick = 0;  // the snapshot stays for the toggle
    bool ran = false;
    (void)Request(ctx, kSyncReadWrite, [&](TfEditCookie ec) -> HRESULT {
      ran = true;
      try {
        return ToggleMode(ctx, ec);
      } catch (...) {
        ResetInEdit(ec);
        return E_FAIL;
      }
    }, true);
    if (!ran) Cancel();  // a session refused is doubt about the document
  }
  DropShiftTap();
}

void TextService::StartShift(ITfContext* ctx, uint32_t vk, bool repeat, bool held) {
  uint64_t const now = ::GetTickCount64();
  if (pendingShiftKey) {
    // Auto-repeat of the Shift held down, or the other Shift pressed during the tap.
    shiftClean = false;
    shiftSnapshot.reset();
    return;
  }
  DropShiftTap();
  // A Shift press is rare enough to read the state afresh.
  if (repeat || held || AnotherShift(vk, KeyboardState())) return;

  ComPtr<ITfRange> snapshot;
  (void)Request(ctx, kSyncRead, [&](TfEditCookie ec) -> HRESULT {
    if (detail::IsPassword(ctx, threadMgr.get(), ec) || !Integrity(ec)) return S_OK;
    ComPtr<ITfRange> selection = detail::SingleSelection(ctx, ec);
    BOOL empty = FALSE;
    if (selection && SUCCEEDED(selection->IsEmpty(ec, &empty)) && empty) {
      if (FAILED(selection->Clone(snapshot.put()))) snapshot.reset();
    }
    return S_OK;
  }, true);
  if (!snapshot) {
    Cancel();
    return;
  }
  shiftSnapshot = std::move(snapshot);
  pendingShiftKey = vk;
  shiftDownTick = now;
  shiftClean = true;
}

HRESULT TextService::ToggleMode(ITfContext* ctx, TfEditCookie ec) {
  if (ctx != context.get() || !shiftSnapshot || detail::IsPassword(ctx, threadMgr.get(), ec) ||
      !SelectionIs(ec, shiftSnapshot.get()) || !Integrity(ec)) {
    ResetInEdit(ec);
    return S_OK;
  }
  if (sentenceActive && !composition && !AtRunEnd(ec)) {
    ResetInEdit(ec);
    return S_OK;
  }
  bool const composed = static_cast<bool>(composition);
  if (composed) {
    bool handled = false;
    if (HRESULT result = FinishRawSpelling(ec, handled); FAILED(result)) return result;  // it has reset
    if (detail::IsPassword(ctx, threadMgr.get(), ec)) {
      ResetInEdit(ec);
      return S_OK;
    }
  } else if (detail::IsPassword(ctx, threadMgr.get(), ec) || !SelectionIs(ec, shiftSnapshot.get())) {
    ResetInEdit(ec);
    return S_OK;
  }
  if (!Integrity(ec)) {
    ResetInEdit(ec);
    return S_OK;
  }
  // The hint goes to the end of the raw spelling just written, or to the caret of the tap.
  RECT const rect = Caret(ec, composed ? caretRange.get() : shiftSnapshot.get());
  HWND const owner = CandidateOwner();
  englishMode = !englishMode;
  if (engine) engine->clear();
  compositionText.clear();
  compositionRaw.clear();
  DropShiftTap();
  window.showMode(englishMode, rect, owner);
  PublishLearning(ec, false);  // the tracked sentence is kept across the switch
  return S_OK;
}

}  // namespace wendrake::ime
