// The password test: whether the focused field must be left alone (a password control, a disabled
// keyboard or an empty context, no default selection, or a password input scope); and the readers of
// the keyboard's compartments that it and the key sink share.
#include <cstdint>

#include "ime/handles.h"
#include "ime/text_service_detail.h"

namespace wendrake::ime {
namespace {

bool IsPasswordControl(HWND window) noexcept {
  wchar_t name[65] = {};
  int length = ::GetClassNameW(window, name, 65);  // at most 64 characters
  if (length <= 0) return false;
  bool edit = ::CompareStringOrdinal(name, length, L"Edit", 4, TRUE) == CSTR_EQUAL;
  bool richEdit = length >= 8 && ::CompareStringOrdinal(name, 8, L"RichEdit", 8, TRUE) == CSTR_EQUAL;
  return (edit || richEdit) && (::GetWindowLongPtrW(window, GWL_STYLE) & ES_PASSWORD) != 0;
}

bool PasswordScope(ITfContext* ctx, ITfRange* selection, TfEditCookie ec) noexcept {
  ComPtr<ITfProperty> property;
  if (FAILED(ctx->GetProperty(kInputScopeProperty, property.put())) || !property) return false;
  VARIANT value;
  ::VariantInit(&value);
  bool password = false;
  if (SUCCEEDED(property->GetValue(ec, selection, &value)) && value.vt == VT_UNKNOWN && value.punkVal) {
    ComPtr<ITfInputScope> scope;
    if (SUCCEEDED(value.punkVal->QueryInterface(kInputScopeInterface, scope.put_void())) && scope) {
      CoTaskPointer<InputScope*> scopes;
      UINT count = 0;
      if (SUCCEEDED(scope->GetInputScopes(scopes.put(), &count)) && scopes) {
        for (UINT i = 0; i < count; ++i) {
          // IS_PASSWORD (31) and IS_NUMERIC_PASSWORD (63) differ only in bit 0x20.
          if ((static_cast<uint32_t>(scopes.get()[i]) & ~uint32_t{0x20}) == IS_PASSWORD) password = true;
        }
      }
    }
  }
  ::VariantClear(&value);
  return password;
}

}  // namespace

namespace detail {

ComPtr<ITfCompartment> Compartment(IUnknown* object, GUID const& guid) noexcept {
  if (!object) return {};
  ComPtr<ITfCompartmentMgr> manager;
  if (FAILED(object->QueryInterface(__uuidof(ITfCompartmentMgr), manager.put_void())) || !manager) return {};
  ComPtr<ITfCompartment> compartment;
  if (FAILED(manager->GetCompartment(guid, compartment.put()))) compartment.reset();
  return compartment;
}

bool CompartmentValue(IUnknown* object, GUID const& guid, LONG& held) noexcept {
  ComPtr<ITfCompartment> compartment = Compartment(object, guid);
  if (!compartment) return false;
  VARIANT value;
  ::VariantInit(&value);
  bool const found = SUCCEEDED(compartment->GetValue(&value)) && value.vt == VT_I4;
  if (found) held = value.lVal;
  ::VariantClear(&value);
  return found;
}

bool CompartmentDisabled(IUnknown* object, GUID const& guid) noexcept {
  LONG value = 0;
  return CompartmentValue(object, guid, value) && value != 0;
}

bool KeyboardClosed(ITfThreadMgr* threadMgr) noexcept {
  LONG value = 1;
  return CompartmentValue(threadMgr, GUID_COMPARTMENT_KEYBOARD_OPENCLOSE, value) && value == 0;
}

bool IsPassword(ITfContext* ctx, ITfThreadMgr* threadMgr, TfEditCookie ec) noexcept {
  if (HWND focus = ::GetFocus(); focus && IsPasswordControl(focus)) return true;
  // Each compartment is its own test; none may mask another.
  if (CompartmentDisabled(ctx, GUID_COMPARTMENT_KEYBOARD_DISABLED)) return true;
  if (CompartmentDisabled(threadMgr, GUID_COMPARTMENT_KEYBOARD_DISABLED)) return true;
  if (CompartmentDisabled(ctx, GUID_COMPARTMENT_EMPTYCONTEXT)) return true;
  ComPtr<ITfRange> selection = SingleSelection(ctx, ec);
  if (!selection) return true;
  return PasswordScope(ctx, selection.get(), ec);
}

}  // namespace detail
}  // namespace wendrake::ime
