// A stand-in voice for the tests: Wine's SpVoice answers SetVoice, SetRate, SetVolume, Speak and
// GetStatus with E_NOTIMPL. Registered over CLSID_SpVoice in the test prefix, it records every call
// the companion makes and "speaks" for a time per character, without any audio.
//
// Set per case through the environment of the process that creates the voice:
//   WENDRAKE_VOICE_LOG       file that every call is appended to, one UTF-8 line each
//   WENDRAKE_VOICE_MS        milliseconds of speaking per character (10 when unset)
//   WENDRAKE_VOICE_FAIL      "speak": Speak of a text fails with E_FAIL; "create": no voice object
#include <windows.h>
#include <objbase.h>
#include <sapi.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "tests/support/standin_factory.h"

namespace {

// Count of live StandInVoice objects: the constructor raises it and the destructor lowers it.
std::atomic<long> g_objects{0};

// GetEnvironmentVariableW returns 0 when the variable is unset and the needed size when the value
// is too long. Both cases give an empty string, so a value of 1024 characters or more acts as
// unset.
std::wstring Environment(wchar_t const* name) {
  wchar_t buffer[1024];
  DWORD const length = GetEnvironmentVariableW(name, buffer, 1024);
  return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

// Two passes: the first call gets the byte count and the second fills the string. A failed size
// query gives an empty string.
std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  }
  return result;
}

class StandInVoice final : public ISpVoice {
 public:
  // The environment is read once here, so changing it affects only voices created afterwards.
  StandInVoice() : log(Environment(L"WENDRAKE_VOICE_LOG")), failSpeak(Environment(L"WENDRAKE_VOICE_FAIL") == L"speak") {
    std::wstring const ms = Environment(L"WENDRAKE_VOICE_MS");
    // _wtoi gives 0 for non-numeric text, and then Speak reports done at once.
    if (!ms.empty()) msPerCharacter = _wtoi(ms.c_str());
    ++g_objects;
  }
  ~StandInVoice() { --g_objects; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // All four IIDs return the same pointer, because ISpVoice derives from ISpEventSource, which
    // derives from ISpNotifySource.
    if (iid == IID_IUnknown || iid == IID_ISpVoice || iid == IID_ISpEventSource || iid == IID_ISpNotifySource) {
      *object = static_cast<ISpVoice*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count goes into a local before the delete, so the return value does not read a freed
    // member.
    ULONG const left = --references;
    if (left == 0) delete this;
    return left;
  }

  // ISpNotifySource and ISpEventSource: not used.
  HRESULT STDMETHODCALLTYPE SetNotifySink(ISpNotifySink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyWindowMessage(HWND, UINT, WPARAM, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyCallbackFunction(SPNOTIFYCALLBACK*, WPARAM, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyCallbackInterface(ISpNotifyCallback*, WPARAM, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyWin32Event() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WaitForNotifyEvent(DWORD) override { return E_NOTIMPL; }
  HANDLE STDMETHODCALLTYPE GetNotifyEventHandle() override { return nullptr; }
  HRESULT STDMETHODCALLTYPE SetInterest(ULONGLONG, ULONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEvents(ULONG, SPEVENT*, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInfo(SPEVENTSOURCEINFO*) override { return E_NOTIMPL; }

  // ISpVoice: what the companion calls.
  HRESULT STDMETHODCALLTYPE SetVoice(ISpObjectToken* token) override {
    // id stays null when there is no token or GetId fails; the line then reads "SetVoice " with
    // nothing after it, and CoTaskMemFree of null does nothing.
    wchar_t* id = nullptr;
    if (token) token->GetId(&id);
    Record("SetVoice " + Utf8(id ? id : L""));
    CoTaskMemFree(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRate(LONG rate) override {
    Record("SetRate " + std::to_string(rate));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVolume(USHORT volume) override {
    Record("SetVolume " + std::to_string(volume));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Speak(LPCWSTR text, DWORD flags, ULONG* stream) override {
    char hex[16];
    // Flags are logged as lowercase hex without a 0x prefix. The stream number reported is always
    // 1.
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(flags));
    if (stream) *stream = 1;
    // Null or empty text is logged as Purge. Only SPF_PURGEBEFORESPEAK clears the deadline; any
    // other flags leave a running speech going.
    if (!text || !*text) {
      Record(std::string("Purge ") + hex);
      if (flags & SPF_PURGEBEFORESPEAK) speakingUntil = 0;
      return S_OK;
    }
    Record(std::string("Speak ") + hex + " " + Utf8(text));
    // The call is logged before it fails, so the log shows the attempt; the earlier deadline stays
    // as it was.
    if (failSpeak) return E_FAIL;
    // With 10 ms per character, "hello" gives a deadline 50 ms from now. wcslen counts UTF-16
    // units, so a surrogate pair counts as two characters.
    speakingUntil = GetTickCount64() + static_cast<ULONGLONG>(msPerCharacter) * wcslen(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStatus(SPVOICESTATUS* status, LPWSTR* bookmark) override {
    if (!status) return E_POINTER;
    *status = {};
    // The state is computed from the deadline at the time of the call. Every poll is logged, so a
    // test can count how often the companion asked.
    status->dwRunningState = GetTickCount64() < speakingUntil ? SPRS_IS_SPEAKING : SPRS_DONE;
    if (bookmark) *bookmark = nullptr;
    Record(status->dwRunningState == SPRS_IS_SPEAKING ? "GetStatus speaking" : "GetStatus done");
    return S_OK;
  }

  // ISpVoice: the rest is not used.
  HRESULT STDMETHODCALLTYPE SetOutput(IUnknown*, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputObjectToken(ISpObjectToken**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStream(ISpStreamFormat**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVoice(ISpObjectToken**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpeakStream(IStream*, DWORD, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LPCWSTR, LONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPriority(SPVPRIORITY) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPriority(SPVPRIORITY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAlertBoundary(SPEVENTENUM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAlertBoundary(SPEVENTENUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolume(USHORT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WaitUntilDone(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSyncSpeakTimeout(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSyncSpeakTimeout(ULONG*) override { return E_NOTIMPL; }
  HANDLE STDMETHODCALLTYPE SpeakCompleteEvent() override { return nullptr; }
  HRESULT STDMETHODCALLTYPE IsUISupported(LPCWSTR, void*, ULONG, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DisplayUI(HWND, LPCWSTR, LPCWSTR, void*, ULONG) override { return E_NOTIMPL; }

 private:
  // With an empty log path nothing is recorded. The file is opened for append on every line, so
  // each write goes to the current end even when another voice object writes to the same path. The
  // mutex only orders the writes of this object.
  void Record(std::string const& line) {
    if (log.empty()) return;
    std::lock_guard lock(logMutex);
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string const data = line + "\n";
    DWORD written = 0;
    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
  }

  // Starts at 1, so the reference held by the creator is already counted.
  std::atomic<ULONG> references{1};
  std::wstring log;
  bool failSpeak = false;
  int msPerCharacter = 10;
  // GetTickCount64 deadline, so 0 always means done. It is atomic because Speak and GetStatus may
  // run on different threads.
  std::atomic<ULONGLONG> speakingUntil{0};
  std::mutex logMutex;
};

wendrake::testing::StandInFactory g_factory{[](REFIID iid, void** object) -> HRESULT {
  // The environment is read on each creation, so "create" makes every new voice fail with E_FAIL
  // even in a process that already made one.
  if (Environment(L"WENDRAKE_VOICE_FAIL") == L"create") return E_FAIL;
  return wendrake::testing::HandOut(new (std::nothrow) StandInVoice(), iid, object);
}};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  // The out pointer is cleared before any checks, so every failure leaves it null. Only
  // CLSID_SpVoice is served.
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_SpVoice) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

// The tests load and unload the voice per case; a loaded library stays until the process ends.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
