// Until reading aloud is built, the speech thread answers every request that passes the text tests
// as it does on a system without an English voice.
#include "app/speech.h"

#include <algorithm>

namespace wendrake::app::learning {

namespace {

bool Readable(std::wstring const& text) {
  if (text.empty() || text.size() > 4096 || text.find(L'\0') != std::wstring::npos) return false;
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); });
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
  for (;;) {
    std::wstring job;
    std::function<bool()> wanted;
    uint64_t current = 0;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || pending; });
      if (stopping) return;
      current = request;
      job = std::move(text);
      wanted = std::move(predicate);
      pending = false;
    }
    if (!wanted || !wanted() || !Readable(job)) continue;
    if (callback) callback({current, false, L"没有可用的英语语音，请在 Windows 设置中添加英语语音。"});
  }
}

}  // namespace wendrake::app::learning
