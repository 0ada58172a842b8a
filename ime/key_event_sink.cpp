// ITfKeyEventSink: the keyboard foreground and the keys. No key is taken: each reaches the application.
#include "ime/text_service.h"

namespace wendrake::ime {
namespace {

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

STDMETHODIMP TextService::OnTestKeyDown(ITfContext*, WPARAM, LPARAM, BOOL* eaten) noexcept { return NotEaten(eaten); }

STDMETHODIMP TextService::OnKeyDown(ITfContext*, WPARAM, LPARAM, BOOL* eaten) noexcept { return NotEaten(eaten); }

STDMETHODIMP TextService::OnTestKeyUp(ITfContext*, WPARAM, LPARAM, BOOL* eaten) noexcept { return NotEaten(eaten); }

STDMETHODIMP TextService::OnKeyUp(ITfContext*, WPARAM, LPARAM, BOOL* eaten) noexcept { return NotEaten(eaten); }

STDMETHODIMP TextService::OnPreservedKey(ITfContext*, REFGUID, BOOL* eaten) noexcept { return NotEaten(eaten); }

}  // namespace wendrake::ime
