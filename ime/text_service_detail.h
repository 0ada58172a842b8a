#pragma once

// Helpers of the text service that its tests call directly.

#include <windows.h>

#include <cstddef>
#include <string>

#include "ime/tsf.h"

namespace wendrake::ime::detail {

// The longest text an integrity test reads from a range, in UTF-16 units.
inline constexpr size_t kRangeTextLimit = 8192;

// The glossary file inside the library's folder; empty when the folder is unknown.
std::wstring GlossaryPathIn(std::wstring const& directory);

// True when the field must be left alone: a password control, a disabled keyboard or an empty
// context, no default selection, or a password input scope.
bool IsPassword(ITfContext* ctx, ITfThreadMgr* threadMgr, TfEditCookie ec) noexcept;

// `object`'s compartment `guid`, or null.
ComPtr<ITfCompartment> Compartment(IUnknown* object, GUID const& guid) noexcept;
// The VT_I4 that `object`'s compartment `guid` holds; false when it holds none or cannot be read.
bool CompartmentValue(IUnknown* object, GUID const& guid, LONG& value) noexcept;
// True only when `object`'s compartment `guid` holds a non-zero VT_I4.
bool CompartmentDisabled(IUnknown* object, GUID const& guid) noexcept;
// True only when the thread manager's GUID_COMPARTMENT_KEYBOARD_OPENCLOSE holds a VT_I4 of 0: the
// application closed the keyboard. A compartment never set leaves it open.
bool KeyboardClosed(ITfThreadMgr* threadMgr) noexcept;

// The context's default selection (GetSelection with TF_DEFAULT_SELECTION, one range asked for), or
// null when it has none. A document with several selections yields its default one: TSF hands out
// only as many ranges as asked, so the others cannot be seen here.
ComPtr<ITfRange> SingleSelection(ITfContext* ctx, TfEditCookie ec) noexcept;

// The text of `range` when it holds at most `limit` units (at most kRangeTextLimit); `ok` tells.
std::wstring RangeTextBounded(ITfRange* range, TfEditCookie ec, size_t limit, bool& ok) noexcept;

}  // namespace wendrake::ime::detail
