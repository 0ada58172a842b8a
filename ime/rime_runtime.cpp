#include "ime/rime_runtime.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "build_config.h"
#include "common/utf8.h"
#include "ime/module.h"
#include "ime/rime_abi.h"
#include "ime/rime_folder.h"
#include "ime/rime_runtime_detail.h"

namespace wendrake::ime {
namespace {

constexpr size_t kMaxText = 65536;      // a librime string must end within this
constexpr size_t kMaxRawInput = 4096;
constexpr int kMaxMenuCandidates = 100;
constexpr size_t kMaxViewCandidates = 5;

// The runtime currently shared by the process's engines. runtimeMutex guards
// it, the construction of a runtime and the release of its last reference.
std::mutex runtimeMutex;
std::weak_ptr<RimeRuntime> sharedRuntime;
// Setup runs once per copy of this library, and rime.dll then stays loaded.
// A librime 1.8.5 built with logging aborts on a second setup in one process
// (its logging refuses to start twice); the shipped rime.dll is built with
// logging off, and an application that unloads this library and loads it
// again runs setup a second time on the pinned rime.dll and types as before
// (tests/ime/rime_reload_test.cpp). Guarded by runtimeMutex.
bool rimeSetUp = false;

using GetApiFunction = RimeApi* (*)();

bool TableComplete(const RimeApi* api)
{
  return detail::RimeHasEntries(api, &RimeApi::setup, &RimeApi::initialize, &RimeApi::finalize,
                                &RimeApi::create_session, &RimeApi::destroy_session, &RimeApi::process_key,
                                &RimeApi::get_context, &RimeApi::free_context, &RimeApi::get_commit,
                                &RimeApi::free_commit, &RimeApi::clear_composition, &RimeApi::set_option,
                                &RimeApi::select_schema);
}

// %LOCALAPPDATA%\Wendrake\Rime, created when missing; empty on any failure.
std::wstring UserFolder()
{
  try {
    CoTaskPointer<PWSTR> known;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, known.put());
    std::wstring base = SUCCEEDED(hr) && known ? known.get() : L"";
    if (base.empty()) return {};
    std::filesystem::path folder = std::filesystem::path(base) / L"Wendrake" / L"Rime";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error) || error) return {};
    return folder.wstring();
  } catch (...) {
    return {};
  }
}

}  // namespace

namespace detail {

std::string Text(const char* text)
{
  if (!text) return {};
  const size_t length = strnlen(text, kMaxText);
  if (length == kMaxText) return {};
  std::string_view view(text, length);
  if (!common::is_strict_utf8(view)) return {};
  return std::string(view);
}

}  // namespace detail

RimeRuntime::RimeRuntime()
{
  const std::wstring folder = ModuleDirectory();
  if (folder.empty()) return;
  library.reset(LoadLibraryExW((folder + L"\\rime.dll").c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return;

  auto getApi = reinterpret_cast<GetApiFunction>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), "rime_get_api")));
  if (!getApi) return;
  const RimeApi* table = getApi();
  if (!table || !TableComplete(table)) return;

  const std::wstring user = UserFolder();
  if (user.empty()) return;
  // In the ANSI code page, as librime opens its files (ime/rime_folder.h).
  sharedDir = RimeFolder(folder + L"\\Resources\\rime");
  userDir = RimeFolder(user);
  if (sharedDir.empty() || userDir.empty()) return;
  prebuiltDir = sharedDir + "/build";

  RimeTraits traits{};
  traits.data_size = sizeof(RimeTraits) - sizeof(traits.data_size);
  traits.shared_data_dir = sharedDir.c_str();
  traits.user_data_dir = userDir.c_str();
  traits.distribution_name = "Wendrake";
  traits.distribution_code_name = "wendrake";
  traits.distribution_version = kVersion;
  traits.app_name = "rime.wendrake";
  traits.modules = nullptr;
  traits.min_log_level = 3;
  traits.log_dir = "";
  traits.prebuilt_data_dir = prebuiltDir.c_str();
  traits.staging_dir = nullptr;

  api = table;
  if (!rimeSetUp) {
    // Pin rime.dll before setup, so that the process keeps one librime once it
    // has been set up: whether a librime unloaded after setup can be loaded
    // and set up again is not something this library relies on.
    HMODULE pinned = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(getApi)), &pinned)) {
      api = nullptr;
      return;
    }
    api->setup(&traits);
    rimeSetUp = true;
  }
  api->initialize(&traits);
  initialized = true;
}

RimeRuntime::~RimeRuntime()
{
  if (initialized) api->finalize();
}

RimeEngine::RimeEngine()
{
  {
    std::lock_guard lock(runtimeMutex);
    runtime = sharedRuntime.lock();
    if (!runtime) {
      try {
        runtime = std::make_shared<RimeRuntime>();
      } catch (...) {
        return;
      }
      sharedRuntime = runtime;
    }
  }
  std::lock_guard lock(runtime->mutex);
  if (!runtime->initialized) return;
  const RimeApi* api = runtime->api;
  session = api->create_session();
  if (!session) return;
  if (api->select_schema(session, detail::kRimeSchema)) {
    api->set_option(session, "ascii_mode", False);
    api->set_option(session, "simplification", True);
  } else {
    api->destroy_session(session);
    session = 0;
  }
}

RimeEngine::~RimeEngine()
{
  if (runtime && session) {
    std::lock_guard lock(runtime->mutex);
    runtime->api->destroy_session(session);
  }
  // The last reference finalizes and unloads librime; under runtimeMutex so a
  // new engine on another thread waits instead of starting a second runtime
  // while this one is torn down.
  std::lock_guard lock(runtimeMutex);
  runtime.reset();
}

bool RimeEngine::process(int code, EngineView& view)
{
  view = EngineView{};
  if (!runtime || !session) return false;
  std::lock_guard lock(runtime->mutex);
  const RimeApi* api = runtime->api;
  const bool processed = api->process_key(session, code, 0) != False;

  auto commit = detail::RimeStruct<RimeCommit>();
  if (api->get_commit(session, &commit)) {
    detail::RimeResult const freeCommit(commit, api->free_commit);
    view.commit = detail::Text(commit.text);
  }

  auto context = detail::RimeStruct<RimeContext>();
  if (api->get_context(session, &context)) {
    detail::RimeResult const freeContext(context, api->free_context);
    view.preedit = detail::Text(context.composition.preedit);
    view.highlighted = context.menu.highlighted_candidate_index;
    view.page = context.menu.page_no;
    view.lastPage = context.menu.is_last_page != 0;
    const int count = context.menu.num_candidates;
    if (count >= 1 && count <= kMaxMenuCandidates && context.menu.candidates) {
      const size_t kept = std::min(static_cast<size_t>(count), kMaxViewCandidates);
      for (size_t i = 0; i < kept; ++i) view.candidates.push_back(detail::Text(context.menu.candidates[i].text));
    }
  }
  return processed || !view.commit.empty();
}

void RimeEngine::clear()
{
  if (!runtime || !session) return;
  std::lock_guard lock(runtime->mutex);
  const RimeApi* api = runtime->api;
  api->clear_composition(session);
  auto commit = detail::RimeStruct<RimeCommit>();
  if (api->get_commit(session, &commit)) api->free_commit(&commit);
}

bool RimeEngine::rawInput(EngineRawInput& out) const
{
  out = EngineRawInput{};
  if (!runtime || !session) return false;
  std::lock_guard lock(runtime->mutex);
  const RimeApi* api = runtime->api;
  if (!detail::RimeHasEntries(api, &RimeApi::get_input, &RimeApi::get_caret_pos)) return false;
  const char* text = api->get_input(session);
  if (!text) return false;
  const size_t length = strnlen(text, kMaxRawInput + 1);
  if (length == 0 || length > kMaxRawInput) return false;
  const size_t caret = api->get_caret_pos(session);
  if (caret != length) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  out.input.assign(text, length);
  out.caret = caret;
  return true;
}

}  // namespace wendrake::ime
