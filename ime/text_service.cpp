#include "ime/factory.h"

namespace wendrake::ime {

// The text service object arrives with the typing code; until then no instance can be made.
HRESULT CreateTextService(REFIID, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace wendrake::ime
