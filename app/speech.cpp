// Reading aloud through the Speech API 5 on a thread of its own, in the multithreaded apartment.
#include "app/speech.h"

#include <windows.h>
#include <objbase.h>
#include <sapi.h>

#include <chrono>
#include <cwchar>

#include "common/com_ptr.h"

namespace wendrake::app::learning {

namespace {

using common::ComPtr;

constexpr wchar_t kNoVoice[] = L"没有可用的英语语音，请在 Windows 设置中添加英语语音。";
constexpr wchar_t kSpeakFailed[] = L"朗读暂不可用，请检查系统英语语音。";
constexpr DWORD kPurgeFlags = SPF_ASYNC | SPF_PURGEBEFORESPEAK | SPF_IS_NOT_XML;

// The speech thread's voice; whatever it is saying is cut off when it goes.
class Voice {
 public:
  Voice() { Create(); }
  ~Voice() { Purge(); }
  Voice(Voice const&) = delete;
  Voice& operator=(Voice const&) = delete;

  // Whether there is a voice object, making it when there is none yet.
  bool Create() {
    if (!voice) CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_INPROC_SERVER, IID_ISpVoice, voice.put_void());
    return voice.get() != nullptr;
  }
  ISpVoice* get() const { return voice.get(); }
  void Purge() const {
    if (voice) voice->Speak(nullptr, kPurgeFlags, nullptr);
  }

 private:
  ComPtr<ISpVoice> voice;
};

struct Languages {
  bool english = false;
  bool american = false;
};

// The Language attribute of a voice token: hexadecimal language ids separated by runs of ';' and ' '.
Languages ReadLanguages(ISpObjectToken* token) {
  Languages result;
  ComPtr<ISpDataKey> attributes;
  if (FAILED(token->OpenKey(L"Attributes", attributes.put())) || !attributes) return result;
  wchar_t* value = nullptr;
  if (FAILED(attributes->GetStringValue(L"Language", &value)) || !value) return result;
  wchar_t const* at = value;
  for (;;) {
    while (*at == L';' || *at == L' ') ++at;
    wchar_t* end = nullptr;
    unsigned long const id = std::wcstoul(at, &end, 16);
    if (end == at) break;
    if ((id & 0x3FF) == 9) result.english = true;
    if (id == 0x409) result.american = true;
    at = end;
  }
  CoTaskMemFree(value);
  return result;
}

// The first US English voice token, else the first of any English language; empty when there is none.
ComPtr<ISpObjectToken> EnglishToken() {
  ComPtr<IEnumSpObjectTokens> tokens;
  {
    ComPtr<ISpObjectTokenCategory> category;
    if (FAILED(CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ISpObjectTokenCategory, category.put_void())) ||
        !category) {
      return {};
    }
    if (FAILED(category->SetId(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices", FALSE))) return {};
    if (FAILED(category->EnumTokens(nullptr, nullptr, tokens.put())) || !tokens) return {};
  }
  ComPtr<ISpObjectToken> held;
  for (;;) {
    ComPtr<ISpObjectToken> token;
    if (tokens->Next(1, token.put(), nullptr) != S_OK || !token) break;
    Languages const languages = ReadLanguages(token.get());
    if (!languages.english || (held && !languages.american)) continue;
    held = std::move(token);
    if (languages.american) break;
  }
  return held;
}

// Gives the voice the English voice of EnglishToken; false when there is none or the voice refuses it.
bool SetEnglishVoice(Voice& voice) {
  if (!voice.Create()) return false;
  ComPtr<ISpObjectToken> const token = EnglishToken();
  if (!token || FAILED(voice.get()->SetVoice(token.get()))) return false;
  voice.get()->SetRate(-1);
  voice.get()->SetVolume(100);
  return true;
}

}  // namespace

Speech::Speech(std::function<void(SpeechEvent)> report) : callback(std::move(report)) {
  thread = std::thread([this] { Run(); });
}

Speech::~Speech() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    ++request;
    text.clear();
    predicate = nullptr;
  }
  wake.notify_all();
  thread.join();
}

uint64_t Speech::Play(std::wstring spoken, std::function<bool()> stillWanted) {
  std::lock_guard lock(mutex);
  uint64_t const id = ++request;
  text = std::move(spoken);
  predicate = std::move(stillWanted);
  pending = true;
  wake.notify_all();
  return id;
}

void Speech::Stop() {
  std::lock_guard lock(mutex);
  ++request;
  text.clear();
  predicate = nullptr;
  pending = false;
  wake.notify_all();
}

void Speech::Run() {
  HRESULT const apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    Voice voice;
    bool voiceReady = SetEnglishVoice(voice);
    uint64_t seen = 0;
    bool speaking = false;
    std::function<bool()> active;
    uint64_t unreported = 0;  // a reading ended by a failure, whose end is still to be reported
    auto report = [&](uint64_t id, bool playing, std::wstring message) {
      if (callback) callback({id, playing, std::move(message)});
    };
    for (;;) {
      uint64_t current = 0;
      bool job = false;
      std::wstring jobText;
      std::function<bool()> jobWanted;
      {
        std::unique_lock lock(mutex);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        wake.wait_until(lock, deadline, [&] { return stopping || pending || request != seen; });
        if (stopping) break;
        current = request;
        if (pending) {
          job = true;
          jobText = std::move(text);
          jobWanted = std::move(predicate);
          text.clear();
          predicate = nullptr;
          pending = false;
        }
      }
      // An exception here (the report's event finding no memory, for one) ends the reading it hit
      // and nothing more: the thread keeps serving, and the UI learns that the reading ended at the
      // next report that gets through, so that its button does not stay on "停止".
      try {
        if (unreported != 0) {
          report(unreported, false, L"");
          unreported = 0;
        }
        if (current != seen) {
          voice.Purge();
          if (speaking) report(seen, false, L"");
          active = nullptr;
          speaking = false;
        }
        bool poll = false;
        if (job) {
          if (jobWanted && jobWanted() && IsReadable(jobText)) {
            // The missing-voice message sends the user to Windows' settings: a voice added there
            // since is found here, without a restart.
            if (!voiceReady) voiceReady = SetEnglishVoice(voice);
            if (!voiceReady) {
              report(current, false, kNoVoice);
            } else if (request == current && jobWanted()) {
              if (FAILED(voice.get()->Speak(jobText.c_str(), kPurgeFlags, nullptr))) {
                report(current, false, kSpeakFailed);
              } else {
                active = std::move(jobWanted);
                report(current, true, L"");
                poll = true;
              }
            }
          }
        } else {
          poll = speaking;
        }
        if (poll) {
          SPVOICESTATUS status{};
          if (request == current && active && active() && SUCCEEDED(voice.get()->GetStatus(&status, nullptr)) &&
              status.dwRunningState != SPRS_DONE) {
            speaking = true;
          } else {
            voice.Purge();
            active = nullptr;
            report(current, false, L"");
            speaking = false;
          }
        }
      } catch (...) {
        voice.Purge();
        active = nullptr;
        speaking = false;
        unreported = current;
      }
      seen = current;
    }
    active = nullptr;
  }
  if (SUCCEEDED(apartment)) CoUninitialize();
}

}  // namespace wendrake::app::learning
