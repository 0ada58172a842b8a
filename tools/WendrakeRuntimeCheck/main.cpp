// WendrakeRuntimeCheck: checks offline, without registering anything, whether the folder it runs from can
// run the input method: the host, WendrakeIme.dll and its COM exports, the glossary, and rime.dll with an
// isolated session of the shipped schema. One PASS or FAIL line per check, a summary, exit 0 or 1.
#include <windows.h>
#include <objbase.h>

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <rime_api.h>

#include "common/remove_tree.h"
#include "ime/dictionary.h"
#include "ime/handles.h"
#include "ime/rime_abi.h"
#include "ime/rime_folder.h"

namespace {

using wendrake::ime::detail::kRimeSchema;
using wendrake::ime::detail::RimeResult;
using wendrake::ime::detail::RimeStruct;

constexpr DWORD kSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr DWORD kPathBuffer = 32768;
constexpr char kHello[] = "你好";

// Counts the failures and prints one line per check, flushed at once so that the lines before a crash
// inside a probed library still reach the reader.
class Report {
 public:
  void check(bool passed, char const* label) {
    std::fputs(passed ? "PASS " : "FAIL ", stdout);
    std::fputs(label, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!passed) ++failures_;
  }
  void count() { ++failures_; }
  int finish() const {
    std::fputs(failures_ == 0 ? "\nOffline runtime checks passed. " : "\nRuntime checks failed. ", stdout);
    std::fputs("Real Notepad/WeChat/WPS typing and installation still require acceptance.\n", stdout);
    std::fflush(stdout);
    return failures_ == 0 ? 0 : 1;
  }

 private:
  int failures_ = 0;
};

// Every entry that the checks call; a table without one of them gets no call at all.
bool TableComplete(RimeApi const* api) {
  return wendrake::ime::detail::RimeHasEntries(
      api, &RimeApi::setup, &RimeApi::initialize, &RimeApi::finalize, &RimeApi::create_session,
      &RimeApi::destroy_session, &RimeApi::process_key, &RimeApi::get_commit, &RimeApi::free_commit,
      &RimeApi::get_context, &RimeApi::free_context, &RimeApi::set_option, &RimeApi::select_schema,
      &RimeApi::schema_open, &RimeApi::config_close, &RimeApi::config_get_string);
}

// librime selects any schema id, even one without data (the session then converts nothing), so the schema
// counts as open only when its compiled configuration is found and names it.
bool SchemaHasData(RimeApi const* api) {
  RimeConfig config{};
  if (!api->schema_open(kRimeSchema, &config)) return false;
  char id[64] = {};
  // One byte short of the buffer: librime does not terminate a value that fills it.
  bool const named =
      api->config_get_string(&config, "schema/schema_id", id, sizeof id - 1) && std::strcmp(id, kRimeSchema) == 0;
  api->config_close(&config);
  return named;
}

bool IsHello(char const* text) { return text && std::strncmp(text, kHello, sizeof kHello) == 0; }

// The candidates of the menu after "nihao" hold 你好.
bool OffersHello(RimeApi const* api, RimeSessionId session) {
  auto context = RimeStruct<RimeContext>();
  if (!api->get_context(session, &context)) return false;
  RimeResult const freeContext(context, api->free_context);
  bool found = false;
  if (context.menu.candidates) {
    for (int i = 0; i < context.menu.num_candidates && !found; ++i) found = IsHello(context.menu.candidates[i].text);
  }
  return found;
}

bool CommitsHello(RimeApi const* api, RimeSessionId session) {
  auto commit = RimeStruct<RimeCommit>();
  if (!api->get_commit(session, &commit)) return false;
  RimeResult const freeCommit(commit, api->free_commit);
  return IsHello(commit.text);
}

// The folder of this program, where every file it checks lies; nothing when its path cannot be read.
std::optional<std::wstring> OwnFolder() {
  std::wstring self(kPathBuffer, L'\0');
  DWORD const length = GetModuleFileNameW(nullptr, self.data(), kPathBuffer);
  if (length == 0 || length >= kPathBuffer) return std::nullopt;
  self.resize(length);
  return std::filesystem::path(self).parent_path().wstring();
}

void CheckHost(Report& report) {
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  report.check(system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64, "x64 Windows host");
}

// The input-method library loads and has its four COM exports, none of which is called.
void CheckInputMethodLibrary(Report& report, std::wstring const& folder) {
  wendrake::ime::ModuleHandle ime(LoadLibraryExW((folder + L"\\WendrakeIme.dll").c_str(), nullptr, kSearch));
  report.check(static_cast<bool>(ime), "TSF DLL loads (does not register or prove keyboard activation)");
  if (!ime) return;
  bool exports = true;
  for (char const* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    exports = exports && GetProcAddress(ime.get(), name) != nullptr;
  }
  ime.reset();
  report.check(exports, "TSF COM exports");
}

void CheckGlossary(Report& report, std::wstring const& folder) {
  wendrake::ime::Dictionary glossary(folder + L"\\Resources\\cedict.tsv");
  // An open glossary has at least one line, and no line is empty.
  report.check(!glossary.line(0).empty(), "offline English glossary opens");
  report.check(glossary.lookup("你好").find("hello") != std::string::npos, "offline hello definition");
  report.check(glossary.lookup("学习").find("learn") != std::string::npos, "offline learning definition");
  report.check(glossary.lookup("__wendrake_unknown_fixture__").empty(), "unknown word is not fabricated");
  glossary.close();
}

// rime.dll's API table, or null when it has no rime_get_api or that returns none.
RimeApi const* RimeApiOf(HMODULE rime) {
  using GetApi = RimeApi* (*)();
  auto const getApi = reinterpret_cast<GetApi>(reinterpret_cast<void*>(GetProcAddress(rime, "rime_get_api")));
  return getApi ? getApi() : nullptr;
}

// A new folder "Wendrake-Diagnostic-{GUID}" in the temporary folder; nothing when it cannot be made. A
// folder that is already there is not ours to fill and delete.
std::optional<std::wstring> NewDataFolder() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
  wchar_t guidText[39] = {};
  if (StringFromGUID2(guid, guidText, 39) != 39) return std::nullopt;
  std::wstring temporary(kPathBuffer, L'\0');
  DWORD const length = GetTempPathW(kPathBuffer, temporary.data());
  if (length == 0 || length >= kPathBuffer) return std::nullopt;
  temporary.resize(length);
  std::wstring dataFolder = temporary + L"Wendrake-Diagnostic-" + guidText;
  std::error_code error;
  if (!std::filesystem::create_directories(dataFolder, error) || error) return std::nullopt;
  return dataFolder;
}

// The traits of the isolated session, with the strings they point into. The folders are in the ANSI
// code page, as librime opens its files; a folder that cannot be given so gets no session.
class IsolatedTraits {
 public:
  IsolatedTraits(std::wstring const& folder, std::wstring const& dataFolder)
      : sharedDir_(wendrake::ime::RimeFolder(folder + L"\\Resources\\rime")),
        userDir_(wendrake::ime::RimeFolder(dataFolder)),
        prebuiltDir_(sharedDir_ + "/build"),
        traits_(RimeStruct<RimeTraits>()) {
    traits_.shared_data_dir = sharedDir_.c_str();
    traits_.user_data_dir = userDir_.c_str();
    traits_.distribution_name = nullptr;
    traits_.distribution_code_name = nullptr;
    traits_.distribution_version = nullptr;
    traits_.app_name = "rime.wendrake.diagnostic";
    traits_.modules = nullptr;
    traits_.min_log_level = 3;
    traits_.log_dir = "";
    traits_.prebuilt_data_dir = prebuiltDir_.c_str();
    traits_.staging_dir = nullptr;
  }
  IsolatedTraits(IsolatedTraits const&) = delete;
  IsolatedTraits& operator=(IsolatedTraits const&) = delete;

  bool usable() const { return !sharedDir_.empty() && !userDir_.empty(); }
  RimeTraits* get() { return &traits_; }

 private:
  std::string const sharedDir_;
  std::string const userDir_;
  std::string const prebuiltDir_;
  RimeTraits traits_;
};

// The shipped schema opens in the session, nihao offers 你好 and space commits it.
void CheckTyping(Report& report, RimeApi const* api, RimeSessionId session) {
  bool const schemaOpen = session != 0 && api->select_schema(session, kRimeSchema) && SchemaHasData(api);
  report.check(schemaOpen, "shipped Chinese schema opens");
  if (!schemaOpen) {
    report.count();
    return;
  }
  api->set_option(session, "ascii_mode", False);
  bool typed = true;
  for (int key : {0x6E, 0x69, 0x68, 0x61, 0x6F}) typed = api->process_key(session, key, 0) != False && typed;
  report.check(typed && OffersHello(api, session), "nihao produces hello candidate");
  api->process_key(session, 0x20, 0);
  report.check(CommitsHello(api, session), "space commits hello in isolated engine");
}

// An isolated Rime session over the shipped data and the temporary user folder, started only with a
// complete API table, checked, then ended with the runtime.
void CheckIsolatedEngine(Report& report, RimeApi const* api, bool complete, std::wstring const& folder,
                         std::wstring const& dataFolder) {
  IsolatedTraits traits(folder, dataFolder);
  bool const startable = complete && traits.usable();
  RimeSessionId session = 0;
  if (startable) {
    api->setup(traits.get());
    api->initialize(traits.get());
    session = api->create_session();
  }
  report.check(session != 0, "isolated Rime session");
  CheckTyping(report, api, session);
  if (session) api->destroy_session(session);
  if (startable) api->finalize();
}

}  // namespace

int wmain() {
  SetConsoleOutputCP(CP_UTF8);
  // Exactly one LF ends each line, whatever the console.
  _setmode(_fileno(stdout), _O_BINARY);
  std::optional<std::wstring> const folder = OwnFolder();
  if (!folder) return 1;

  Report report;
  CheckHost(report);
  CheckInputMethodLibrary(report, *folder);
  CheckGlossary(report, *folder);

  wendrake::ime::ModuleHandle rime(LoadLibraryExW((*folder + L"\\rime.dll").c_str(), nullptr, kSearch));
  report.check(static_cast<bool>(rime), "official Rime runtime loads");
  if (!rime) return 1;
  RimeApi const* const api = RimeApiOf(rime.get());
  if (!api) {
    report.check(false, "Rime API matches");
    return 1;
  }
  bool const complete = TableComplete(api);
  report.check(complete, "Rime API matches");

  std::optional<std::wstring> const dataFolder = NewDataFolder();
  if (!dataFolder) return 1;
  CheckIsolatedEngine(report, api, complete, *folder, *dataFolder);
  rime.reset();
  report.check(wendrake::common::remove_tree(*dataFolder), "isolated diagnostic data removed");
  return report.finish();
}
