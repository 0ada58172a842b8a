// The cloud client's two operations and its readiness query.
#include "services/client.h"

#include <mutex>

#include "services/client_impl.h"
#include "services/cloud.h"
#include "services/definition.h"
#include "services/protocol.h"
#include "services/failure.h"

namespace wendrake::services {
namespace {

constexpr wchar_t kTranslated[] = L"云端翻译完成，机器翻译请结合原文理解。";
constexpr wchar_t kTranslateFailed[] = L"文字或服务响应未通过校验，本次翻译未完成。";
constexpr wchar_t kDefined[] = L"句中释义完成，AI 释义请结合原文理解。";
constexpr wchar_t kDefineFailed[] = L"所选文字或服务响应未通过校验，本次查词未完成。";
constexpr wchar_t kBadSelection[] = L"请选择有效的英文单词或词组。";

nlohmann::json task(std::string const& requestId, nlohmann::json inner) {
  nlohmann::json payload = nlohmann::json::object();
  payload["request_id"] = requestId;
  payload["task"] = std::move(inner);
  return payload;
}

}  // namespace

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

LearningResult Client::translate(std::wstring const& text, std::function<bool()> stillWanted) {
  std::lock_guard<std::mutex> const guard(impl_->lock);
  LearningResult result;
  try {
    detail::requireCurrent(stillWanted);
    impl_->requireReady();
    std::string const text8 = utf8(text);
    protocol::validate_text(text8);
    detail::requireCurrent(stillWanted);

    nlohmann::json inner = nlohmann::json::object();
    inner["kind"] = "translate";
    inner["text"] = text8;
    detail::Reply const reply =
        impl_->cloudRequest(detail::kLearningPath, task(impl_->sodium.nonce(), std::move(inner)), stillWanted);
    if (reply.status != 200) throw detail::Failure(detail::cloudError(reply));

    std::wstring translated = wide(protocol::translation(reply.body, text8));
    result.text = std::move(translated);
    result.ok = true;
    result.message = kTranslated;
  } catch (detail::Failure const& failure) {
    result = LearningResult{};
    result.message = failure.message;
  } catch (...) {
    result = LearningResult{};
    result.message = kTranslateFailed;
  }
  return result;
}

DefinitionResult Client::defineEnglish(std::wstring const& english, std::wstring const& source, uint64_t start,
                                       uint64_t length, std::function<bool()> stillWanted) {
  std::lock_guard<std::mutex> const guard(impl_->lock);
  DefinitionResult result;
  try {
    detail::requireCurrent(stillWanted);
    // Differences, not sums: no start or length can overflow the test.
    if (length == 0 || start > english.size() || english.size() - start < length) {
      throw detail::Failure(kBadSelection);
    }
    std::string const english8 = utf8(english);
    std::string const source8 = utf8(source);
    std::string const word8 = utf8(english.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    std::string const prefix8 = utf8(english.substr(0, static_cast<size_t>(start)));
    uint64_t const startPoints = definition::ValidateSelection(english8, source8, word8, prefix8.size());
    impl_->requireReady();
    detail::requireCurrent(stillWanted);

    nlohmann::json inner = nlohmann::json::object();
    inner["english"] = english8;
    inner["kind"] = "define";
    inner["source_text"] = source8;
    inner["start"] = startPoints;
    inner["word"] = word8;
    detail::Reply const reply =
        impl_->cloudRequest(detail::kLearningPath, task(impl_->sodium.nonce(), std::move(inner)), stillWanted);
    if (reply.status != 200) throw detail::Failure(detail::cloudError(reply));

    definition::Answer const answer = definition::ValidateAnswer(reply.body, english8, word8, prefix8.size());
    DefinitionResult checked;
    checked.meaning = wide(answer.meaning);
    checked.partOfSpeech = wide(answer.part_of_speech);
    checked.expression = wide(answer.expression);
    checked.explanation = wide(answer.explanation);
    checked.uncertain = answer.uncertain;
    checked.ok = true;
    checked.message = kDefined;
    result = std::move(checked);
  } catch (detail::Failure const& failure) {
    result = DefinitionResult{};
    result.message = failure.message;
  } catch (...) {
    result = DefinitionResult{};
    result.message = kDefineFailed;
  }
  return result;
}

Client::Readiness Client::readiness() {
  std::lock_guard<std::mutex> const guard(impl_->lock);
  Readiness readiness;
  if (!impl_->startupError.empty()) {
    readiness.message = impl_->startupError;
  } else if (!impl_->sodium.loaded()) {
    readiness.message = detail::kSodiumMessage;
  } else {
    readiness.ready = impl_->keyLoaded;
  }
  return readiness;
}

}  // namespace wendrake::services
