#pragma once

// The Text Services Framework as the input method uses it: the mingw-w64 headers plus the few
// declarations they lack.

#include <windows.h>

#include <inputscope.h>
#include <msctf.h>

#include "common/com_ptr.h"

// ITfTextInputProcessorEx: ITfTextInputProcessor with ActivateEx, which passes the activation flags.
#ifndef __ITfTextInputProcessorEx_INTERFACE_DEFINED__
#define __ITfTextInputProcessorEx_INTERFACE_DEFINED__
struct ITfTextInputProcessorEx : public ITfTextInputProcessor {
  virtual HRESULT STDMETHODCALLTYPE ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) = 0;
};
__CRT_UUID_DECL(ITfTextInputProcessorEx, 0x6e4e2102, 0xf9cd, 0x433d, 0xb4, 0x96, 0x30, 0x3c, 0xe0, 0xa6, 0x50, 0x07)
#endif

// ITfTextLayoutSink: told when the application has laid its text out anew (ITfContextOwnerServices::
// OnLayoutChange), for instance after GetTextExt answered TF_E_NOLAYOUT.
#ifndef __ITfTextLayoutSink_INTERFACE_DEFINED__
#define __ITfTextLayoutSink_INTERFACE_DEFINED__
typedef enum { TF_LC_CREATE = 0, TF_LC_CHANGE = 1, TF_LC_DESTROY = 2 } TfLayoutCode;
struct ITfTextLayoutSink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnLayoutChange(ITfContext* ctx, TfLayoutCode code, ITfContextView* view) = 0;
};
__CRT_UUID_DECL(ITfTextLayoutSink, 0x2af2d06a, 0xdd5b, 0x4927, 0xa0, 0xb4, 0x54, 0xf1, 0x9c, 0x91, 0xfa, 0xde)
#endif

#ifndef TF_E_NOLAYOUT
#define TF_E_NOLAYOUT TS_E_NOLAYOUT
#endif

#ifndef TF_TMAE_SECUREMODE
#define TF_TMAE_SECUREMODE 0x00000001
#endif
#ifndef TF_S_ASYNC
#define TF_S_ASYNC MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0x0300)
#endif
#ifndef TF_E_SYNCHRONOUS
#define TF_E_SYNCHRONOUS MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0208)
#endif

namespace wendrake::ime {

// The shared COM pointer, under the input method's own name as its handle owners are (ime/handles.h).
using common::ComPtr;

// GUID_PROP_INPUTSCOPE and IID_ITfInputScope: declared by the headers but absent from libuuid.
inline constexpr GUID kInputScopeProperty = {0x1713dd5a, 0x68e7, 0x4a5b, {0x9a, 0xf6, 0x59, 0x2a, 0x59, 0x5c, 0x77, 0x8d}};
inline constexpr GUID kInputScopeInterface = {0xfde1eaee, 0x6924, 0x4cdf, {0x91, 0xe7, 0xda, 0x38, 0xcf, 0xf5, 0x55, 0x9d}};

// Edit-session flags of the service.
inline constexpr DWORD kSyncRead = TF_ES_SYNC | TF_ES_READ;             // 3: tests that decide about a key
inline constexpr DWORD kSyncReadWrite = TF_ES_SYNC | TF_ES_READWRITE;   // 7: handling a key
inline constexpr DWORD kAsyncReadWrite = TF_ES_ASYNC | TF_ES_READWRITE; // 14: ending the composition on cancel

}  // namespace wendrake::ime
