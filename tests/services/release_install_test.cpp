// The install job through the manager and its events: the confirmed release against a fresh manifest,
// the package from the loopback download host, Windows PowerShell (a stand-in that records how it was
// started and plays an outcome), the checks of the unpacked tree and the hand-over to the installer (a
// stand-in that records its start). The extraction script itself runs only on Windows.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "common/hex.h"
#include "common/text.h"
#include "common/token.h"
#include "services/folder_security.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/payload.h"
#include "setup/registry.h"
#include "tests/services/release_test_support.h"
#include "tests/support/download_fixture.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/release_signer.h"
#include "tests/support/test_support.h"

namespace wendrake::testing {

// An access entry in a failure's text: type, flags, mask and SID.
void PrintTo(AccessEntry const& entry, std::ostream* out) {
  *out << "{" << int{entry.type} << ", 0x" << std::hex << int{entry.flags} << ", 0x" << entry.mask << std::dec << ", "
       << common::wide_to_utf8(entry.sid).value_or("?") << "}";
}

}  // namespace wendrake::testing

namespace {

using namespace wendrake::services::release;
using namespace wendrake::testing;
using detail::quoted;
using nlohmann::json;
using release::Sink;

constexpr int64_t kNow = 1800000000;
// Any bytes do: the job checks the package's size and hash, and only PowerShell would open it.
constexpr char kPackage[] = "abc";
constexpr char kPackageSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kPackageName[] = "Wendrake-1.2.3-x64.zip";

std::wstring Wide(std::string const& text) { return wendrake::common::utf8_to_wide(text).value(); }
std::string Utf8(std::wstring const& text) { return wendrake::common::wide_to_utf8(text).value_or("?"); }

// Every case comes back unchanged through the parser that PowerShell's runtime uses.
TEST(Quoted, EveryArgumentComesBackUnchanged) {
  struct Case {
    std::wstring argument;
    std::wstring quoted;
  } const cases[] = {
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"言屿 更新", L"\"言屿 更新\""},
      {L"C:\\Users\\a\\update.zip", L"\"C:\\Users\\a\\update.zip\""},  // inner backslashes stay single
      {L"C:\\work folder\\", L"\"C:\\work folder\\\\\""},              // a trailing one is doubled
      {L"say \\\"hi\\\\\"", L"\"say \\\\\\\"hi\\\\\\\\\\\"\""},      // quotes after backslashes
      {L"\"", L"\"\\\"\""},
  };
  for (Case const& c : cases) {
    std::wstring const line = L"program.exe " + quoted(c.argument);
    EXPECT_EQ(quoted(c.argument), c.quoted) << line;
    int count = 0;
    wendrake::common::LocalPointer<wchar_t**> split(CommandLineToArgvW(line.c_str(), &count));
    ASSERT_TRUE(split);
    ASSERT_EQ(count, 2) << line;
    EXPECT_EQ(std::wstring(split.get()[1]), c.argument) << line;
  }
}

TEST(ExtractionScript, IsCompiledInByteForByte) {
  std::wstring source = L"Z:" + Wide(WENDRAKE_EXTRACT_SCRIPT);
  for (wchar_t& c : source) {
    if (c == L'/') c = L'\\';
  }
  std::vector<uint8_t> const bytes = ReadBytes(source);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(detail::extractionScript));
}

// What the staged package tree holds, which the PowerShell stand-in copies to the job's package folder.
// InstallerUnlisted: the package manifest lists another installer than the one unpacked, as when a
// program replaced it after the script's checks.
enum class Tree { Complete, WithoutIme, PayloadLink, InstallerNoProgram, InstallerUnlisted };
// What the test does while the job runs.
enum class During { Nothing, CancelInDownload, ExpireInDownload, DestroyInExtraction };
enum class Confirmed { Same, OtherNotes, OtherSha256 };

struct Scenario {
  char const* name;
  int32_t status;
  Confirmed confirmed = Confirmed::Same;
  int64_t build = 10;
  char const* version = "0.1.3";
  char const* packageMode = "ok";
  During during = During::Nothing;
  wchar_t const* powerShell = L"copy";  // or exit=<n>, hang
  Tree tree = Tree::Complete;
  uint64_t extractionLimitMs = 120000;
  bool packageRequested = true;
};

json Record(std::wstring const& path) {
  std::vector<uint8_t> const bytes = ReadBytes(path);
  return json::parse(bytes.begin(), bytes.end());
}

bool Exists(std::wstring const& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

template <typename Condition>
bool WaitUntil(Condition&& condition, ULONGLONG timeoutMs = 30000) {
  ULONGLONG const start = GetTickCount64();
  while (!condition()) {
    if (GetTickCount64() - start > timeoutMs) return false;
    Sleep(20);
  }
  return true;
}

bool ProcessGone(DWORD id) {
  wendrake::common::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
  return !process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

std::vector<std::wstring> DownloadFolders(std::wstring const& releaseFolder) {
  std::vector<std::wstring> found;
  for (std::wstring const& name : ListFolder(releaseFolder)) {
    if (name.rfind(L"download-", 0) == 0) found.push_back(name);
  }
  return found;
}

std::wstring SystemFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  folder.resize(GetSystemDirectoryW(folder.data(), MAX_PATH));
  return folder;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    download::Withdraw("manifest.json");
    download::Withdraw(kPackageName);
    SetEnvironmentVariableW(L"WENDRAKE_TEST_POWERSHELL_LOG", powerShellLog.c_str());
    SetEnvironmentVariableW(L"WENDRAKE_TEST_SETUP_MARKER", setupMarker.c_str());
  }
  void TearDown() override {
    for (wchar_t const* name : {L"WENDRAKE_TEST_POWERSHELL_LOG", L"WENDRAKE_TEST_SETUP_MARKER",
                                L"WENDRAKE_TEST_POWERSHELL"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  // The package tree as a successful extraction leaves it, in `folder`.
  void Stage(std::wstring const& folder, Tree tree, std::wstring const& linked) {
    std::vector<uint8_t> const setup = ReadBytes(ProgramDirectory() + L"\\install_standins\\fake_setup.exe");
    WriteBytes(folder + L"\\WendrakeSetup.exe", tree == Tree::InstallerNoProgram
                                                    ? std::vector<uint8_t>{'n', 'o', ' ', 'p', 'r', 'o', 'g'}
                                                    : setup);
    std::wstring payload = folder + L"\\Payload";
    if (tree == Tree::PayloadLink) {
      ASSERT_TRUE(CreateDirectoryW(linked.c_str(), nullptr));
      ASSERT_TRUE(HostDirectoryLink(linked, payload));
      payload = linked;
    } else {
      ASSERT_TRUE(CreateDirectoryW(payload.c_str(), nullptr));
    }
    WriteBytes(payload + L"\\Wendrake.exe", {'M', 'Z', 1});
    if (tree != Tree::WithoutIme) WriteBytes(payload + L"\\WendrakeIme.dll", {'M', 'Z', 2});
    WritePackageManifest(folder, "1.2.3");
    if (tree == Tree::InstallerUnlisted) {
      std::vector<uint8_t> replaced = ReadBytes(folder + L"\\WendrakeSetup.exe");
      replaced.push_back('!');
      WriteBytes(folder + L"\\WendrakeSetup.exe", replaced);
    }
  }

  // The manifest of release 1.2.3 whose package is kPackage.
  static json PackageRelease() {
    json manifest = release::Manifest(kNow);
    manifest["sha256"] = kPackageSha256;
    manifest["size"] = sizeof kPackage - 1;
    return manifest;
  }

  // Release 1.2.3 published and its whole package tree staged for the PowerShell stand-in; seams over
  // the local data folder `local`.
  Seams GoodPath(ScratchFolder const& local, ScratchFolder const& stage) {
    download::Publish("manifest.json", release::Envelope(PackageRelease().dump()));
    download::Publish(kPackageName, std::string(kPackage, sizeof kPackage - 1));
    Stage(stage.path(), Tree::Complete, L"");
    SetEnvironmentVariableW(L"WENDRAKE_TEST_POWERSHELL", (L"copy=" + stage.path()).c_str());
    Seams seams = release::ScratchSeams(local.path());
    seams.unixNow = [] { return kNow; };
    return seams;
  }
  static Release Confirmed() { return parseRelease(PackageRelease().dump(), kNow, 0, 0); }

  ScratchFolder records{L"release-install-records"};
  std::wstring const powerShellLog = records / L"powershell.json";
  std::wstring const setupMarker = records / L"setup.json";
};

TEST_F(Install, EachOutcomeIsOneEventAndOnlyAHandedOverFolderStays) {
  Scenario const scenarios[] = {
      {.name = "the good path", .status = Event::Launched},
      {.name = "other notes", .status = Event::Launched, .confirmed = Confirmed::OtherNotes},
      {.name = "another sha256", .status = Event::Failed, .confirmed = Confirmed::OtherSha256, .packageRequested = false},
      {.name = "no longer newer", .status = Event::Failed, .build = 20, .version = "1.2.3", .packageRequested = false},
      {.name = "expired during the download", .status = Event::Failed, .packageMode = "dribble",
       .during = During::ExpireInDownload},
      {.name = "cancelled during the download", .status = Event::Cancelled, .packageMode = "dribble",
       .during = During::CancelInDownload},
      {.name = "PowerShell exits 1", .status = Event::Failed, .powerShell = L"exit=1"},
      {.name = "PowerShell hangs past the limit", .status = Event::Failed, .powerShell = L"hang",
       .extractionLimitMs = 1500},
      {.name = "destroyed during the extraction", .status = Event::Cancelled, .during = During::DestroyInExtraction,
       .powerShell = L"hang"},
      {.name = "no WendrakeIme.dll", .status = Event::Failed, .tree = Tree::WithoutIme},
      {.name = "Payload is a directory link", .status = Event::Failed, .tree = Tree::PayloadLink},
      {.name = "the installer is no program", .status = Event::Failed, .tree = Tree::InstallerNoProgram},
      {.name = "the installer is not the listed one", .status = Event::Failed, .tree = Tree::InstallerUnlisted},
  };
  json const manifest = PackageRelease();
  std::string const packagePath = std::string("/windows/") + kPackageName;

  for (Scenario const& s : scenarios) {
    SCOPED_TRACE(s.name);
    DeleteFileW(powerShellLog.c_str());
    DeleteFileW(setupMarker.c_str());
    download::Publish("manifest.json", release::Envelope(manifest.dump()));
    download::Publish(kPackageName, std::string(kPackage, sizeof kPackage - 1), s.packageMode);

    // The link's target goes last: Wine neither lists nor deletes a link whose target is gone.
    ScratchFolder outside{L"release-install-linked"};
    // A space and Chinese in every path the job passes on; but the host link helper hands its paths
    // to the host byte by byte, so the link case keeps to ASCII.
    ScratchFolder local{s.tree == Tree::PayloadLink ? L"release install link" : L"release install 言屿"};
    ScratchFolder stage{L"release-install-stage"};
    std::wstring const linked = outside / L"payload";
    ASSERT_NO_FATAL_FAILURE(Stage(stage.path(), s.tree, linked));
    std::wstring const action = std::wstring(s.powerShell) == L"copy" ? L"copy=" + stage.path() : s.powerShell;
    SetEnvironmentVariableW(L"WENDRAKE_TEST_POWERSHELL", action.c_str());

    std::atomic<int64_t> now{kNow};
    Seams seams = release::ScratchSeams(local.path());
    seams.unixNow = [&now] { return now.load(); };
    seams.extractionLimitMs = s.extractionLimitMs;
    // What another program could do to the checked installer just before the hand-over.
    json handOver;
    seams.beforeHandOver = [&handOver](std::wstring const& installer) {
      handOver["path"] = wendrake::common::wide_to_utf8(installer).value();
      wendrake::common::FileHandle writer(CreateFileW(installer.c_str(), GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                      OPEN_EXISTING, 0, nullptr));
      handOver["write"] = static_cast<bool>(writer);
      handOver["rename"] = MoveFileExW(installer.c_str(), (installer + L".old").c_str(), 0) != FALSE;
      handOver["delete"] = DeleteFileW(installer.c_str()) != FALSE;
    };
    Sink sink;

    Release confirmed = parseRelease(manifest.dump(), kNow, 0, 0);
    if (s.confirmed == Confirmed::OtherNotes) confirmed.notes = "另一段说明";
    if (s.confirmed == Confirmed::OtherSha256) confirmed.sha256 = std::string(64, 'b');

    size_t const mark = download::RequestMark();
    auto const packageRequested = [&] {
      for (json const& request : download::RequestsSince(mark)) {
        if (request["path"] == packagePath) return true;
      }
      return false;
    };
    auto manager = std::make_unique<Manager>(s.build, s.version, sink.callback(), seams);
    manager->install(confirmed);
    switch (s.during) {
      case During::Nothing: break;
      case During::CancelInDownload:
        ASSERT_TRUE(WaitUntil(packageRequested));
        manager->cancelInstall();
        break;
      case During::ExpireInDownload:
        ASSERT_TRUE(WaitUntil(packageRequested));
        now = kNow + 86400;  // the manifest's expiry
        break;
      case During::DestroyInExtraction:
        ASSERT_TRUE(WaitUntil([&] { return Exists(powerShellLog); }));
        manager.reset();
        break;
    }
    ASSERT_TRUE(sink.waitFor([](auto const& events) { return !events.empty(); }, std::chrono::seconds(60)));
    manager.reset();

    std::vector<Event> const events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    Event const& event = events[0];
    EXPECT_EQ(event.kind, Event::Install);
    EXPECT_EQ(event.status, s.status);
    EXPECT_TRUE(event.userInitiated);
    EXPECT_EQ(event.message, s.status == Event::Launched    ? message::kInstallerOpened
                             : s.status == Event::Cancelled ? message::kInstallCancelled
                                                            : message::kInstallFailed);
    EXPECT_FALSE(event.release);
    EXPECT_TRUE(event.notices.empty());
    EXPECT_EQ(packageRequested(), s.packageRequested);

    std::wstring const releaseFolder = release::ReleaseFolder(local.path());
    std::vector<std::wstring> const folders = DownloadFolders(releaseFolder);
    // PowerShell runs only for a package that was downloaded whole, and played its part.
    bool const extracted = s.packageRequested && std::string(s.packageMode) == "ok";
    ASSERT_EQ(Exists(powerShellLog), extracted);
    if (extracted) {
      json const record = Record(powerShellLog);
      if (std::wstring(s.powerShell) == L"copy") {
        EXPECT_EQ(record.value("copied", false), true) << record.dump();
      }
      // The package that PowerShell reads cannot be changed, replaced or deleted while it runs.
      EXPECT_EQ(record["archive"], (json{{"read", true}, {"write", false}, {"rename", false}, {"delete", false}}));
      EXPECT_TRUE(ProcessGone(record["processId"].get<DWORD>()));
    }

    // Only an installer that the package lists is held and handed over, and while it is held nobody
    // can change, replace or delete it.
    bool const listed = extracted && std::wstring(s.powerShell) == L"copy" && s.tree != Tree::WithoutIme &&
                        s.tree != Tree::PayloadLink && s.tree != Tree::InstallerUnlisted;
    if (listed) {
      EXPECT_EQ(handOver, (json{{"path", handOver.value("path", "")}, {"write", false}, {"rename", false},
                                {"delete", false}}));
    } else {
      EXPECT_TRUE(handOver.is_null()) << handOver.dump();
    }

    if (s.status != Event::Launched) {
      EXPECT_FALSE(Exists(setupMarker));
      if (s.tree == Tree::PayloadLink) {
        // The removal never went through the link. Windows removes the link itself; Wine cannot
        // delete a host link with RemoveDirectoryW or DeleteFileW (145 and 5), so there the link
        // and the folders that hold it are all that may be left.
        EXPECT_EQ(ReadBytes(linked + L"\\Wendrake.exe"), (std::vector<uint8_t>{'M', 'Z', 1}));
        EXPECT_EQ(ListFolder(linked), (std::vector<std::wstring>{L"Wendrake.exe", L"WendrakeIme.dll"}));
        ASSERT_LE(folders.size(), 1u);
        for (std::wstring const& folder : folders) {
          std::wstring const work = releaseFolder + L"\\" + folder;
          EXPECT_EQ(ListFolder(work), std::vector<std::wstring>{L"package"});
          EXPECT_EQ(ListFolder(work + L"\\package"), std::vector<std::wstring>{L"Payload"});
          EXPECT_NE(GetFileAttributesW((work + L"\\package\\Payload").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        }
      } else {
        EXPECT_TRUE(folders.empty());
      }
      continue;
    }

    // The hand-over: one work folder, kept, with what PowerShell was given and what it unpacked.
    ASSERT_EQ(folders.size(), 1u);
    std::wstring const work = releaseFolder + L"\\" + folders[0];
    EXPECT_EQ(folders[0].size(), 9u + 32u);
    EXPECT_TRUE(wendrake::common::is_lower_hex(std::string(folders[0].begin() + 9, folders[0].end()), 32));
    EXPECT_EQ(ListFolder(work), (std::vector<std::wstring>{L"extract.ps1", L"handed-over", L"package", L"update.zip"}));

    json const started = Record(powerShellLog);
    std::wstring const powerShell = SystemFolder() + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    std::wstring const script = work + L"\\extract.ps1";
    std::wstring const archive = work + L"\\update.zip";
    std::wstring const package = work + L"\\package";
    EXPECT_EQ(Wide(started["commandLine"]), L"\"" + powerShell +
                                                L"\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"" +
                                                script + L"\" -Archive \"" + archive + L"\" -Destination \"" +
                                                package + L"\" -ExpectedVersion \"1.2.3\"");
    std::vector<std::wstring> arguments;
    for (json const& argument : started["arguments"]) arguments.push_back(Wide(argument));
    EXPECT_EQ(arguments, (std::vector<std::wstring>{powerShell, L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy",
                                                    L"Bypass", L"-File", script, L"-Archive", archive, L"-Destination",
                                                    package, L"-ExpectedVersion", L"1.2.3"}));
    std::string const written = "\xEF\xBB\xBF" + std::string(detail::extractionScript);
    EXPECT_EQ(started["script"], wendrake::common::lower_hex(written.data(), written.size()));
    EXPECT_EQ(Wide(started["currentFolder"]), work);

    ASSERT_TRUE(WaitUntil([&] { return Exists(setupMarker); }));
    json const setup = Record(setupMarker);
    EXPECT_EQ(setup["arguments"].size(), 1u) << setup["commandLine"];
    EXPECT_EQ(Wide(setup["currentFolder"]), package);
    EXPECT_TRUE(ProcessGone(setup["processId"].get<DWORD>()) ||
                WaitUntil([&] { return ProcessGone(setup["processId"].get<DWORD>()); }));
  }
}

// Each confirmed update leaves its work folder to the installer; the next install job, and the next
// start of the manager, remove the earlier ones, except one in which something is still held open.
// The start keeps a folder whose installer was opened: its elevation prompt may still wait, with
// nothing of it running yet; the next install job's own hand-over takes its place.
TEST_F(Install, EarlierDownloadsGoUnlessSomethingInThemIsHeld) {
  json const manifest = PackageRelease();
  download::Publish("manifest.json", release::Envelope(manifest.dump()));
  download::Publish(kPackageName, std::string(kPackage, sizeof kPackage - 1));
  ScratchFolder stage{L"release-install-sweep-stage"};
  ASSERT_NO_FATAL_FAILURE(Stage(stage.path(), Tree::Complete, L""));
  SetEnvironmentVariableW(L"WENDRAKE_TEST_POWERSHELL", (L"copy=" + stage.path()).c_str());

  // What earlier updates left: a folder whose installer still runs (its file held open), a plain one
  // with a subfolder, and beside them what is no work folder.
  ScratchFolder local{L"release-install-sweep"};
  std::wstring folder = local.path();
  for (wchar_t const* level : kReleaseLevels) {
    folder += L"\\";
    folder += level;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  }
  std::wstring const held = folder + L"\\download-held";
  std::wstring const loose = folder + L"\\download-loose";
  std::wstring const waiting = folder + L"\\download-waiting";
  for (std::wstring const& path : {held, held + L"\\package", loose, loose + L"\\package", waiting,
                                   waiting + L"\\package", folder + L"\\other"}) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  }
  WriteBytes(held + L"\\package\\WendrakeSetup.exe", {'M', 'Z'});
  WriteBytes(held + L"\\update.zip", {'z'});
  WriteBytes(loose + L"\\package\\WendrakeSetup.exe", {'M', 'Z'});
  WriteBytes(folder + L"\\download-file", {'f'});
  WriteBytes(waiting + L"\\package\\WendrakeSetup.exe", {'M', 'Z'});
  WriteBytes(waiting + L"\\handed-over", {});
  wendrake::common::FileHandle running(CreateFileW((held + L"\\package\\WendrakeSetup.exe").c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(running);

  Sink sink;
  Seams seams = release::ScratchSeams(local.path());
  seams.unixNow = [] { return kNow; };
  Manager manager(10, "0.1.3", sink.callback(), seams);
  manager.checkUpdates();  // by its event the manager's start is over
  ASSERT_TRUE(sink.waitForCount(1));
  EXPECT_EQ(sink.events()[0].status, Event::Available);
  EXPECT_EQ(ListFolder(folder), (std::vector<std::wstring>{L"download-file", L"download-held", L"download-waiting",
                                                             L"other", L"state.dpapi"}));
  EXPECT_EQ(ListFolder(waiting), (std::vector<std::wstring>{L"handed-over", L"package"}));
  EXPECT_EQ(ListFolder(held), (std::vector<std::wstring>{L"package", L"update.zip"}));
  EXPECT_EQ(ListFolder(held + L"\\package"), std::vector<std::wstring>{L"WendrakeSetup.exe"});

  Release const confirmed = parseRelease(manifest.dump(), kNow, 0, 0);
  std::wstring previous;
  for (size_t update = 1; update <= 2; ++update) {
    SCOPED_TRACE(update);
    DeleteFileW(setupMarker.c_str());
    if (update == 2) running.reset();  // the earlier installer has ended
    manager.install(confirmed);
    ASSERT_TRUE(sink.waitForCount(1 + update));
    EXPECT_EQ(sink.events()[update].status, Event::Launched);
    ASSERT_TRUE(WaitUntil([&] { return Exists(setupMarker); }));
    DWORD const setup = Record(setupMarker)["processId"].get<DWORD>();
    ASSERT_TRUE(WaitUntil([&] { return ProcessGone(setup); }));
    // Wine keeps an ended process's current folder (here the package folder) a little longer.
    Sleep(250);

    std::vector<std::wstring> folders;
    for (std::wstring const& name : DownloadFolders(folder)) {
      if (name != L"download-file") folders.push_back(name);
    }
    if (update == 1) {
      // The held folder waits; the job's own folder stays for its installer.
      ASSERT_EQ(folders.size(), 2u);
      EXPECT_EQ(folders[1], L"download-held");
      previous = folders[0];
    } else {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_NE(folders[0], previous);
    }
  }
  EXPECT_TRUE(Exists(folder + L"\\other"));
  EXPECT_TRUE(Exists(folder + L"\\download-file"));
}

// A running process whose program is `path`, or none.
wendrake::common::KernelHandle ProcessOf(std::wstring const& path) {
  wendrake::common::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    wendrake::common::KernelHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!process) continue;
    std::wstring image(MAX_PATH, L'\0');
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    if (CompareStringOrdinal(image.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) return process;
  }
  return {};
}

std::wstring Published(std::wstring const& name) {
  std::wstring path = L"Z:" + Wide(WENDRAKE_PUBLISHED) + L"\\" + name;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::string PublishedFile(std::wstring const& name) {
  std::vector<uint8_t> const bytes = ReadBytes(Published(name));
  return std::string(bytes.begin(), bytes.end());
}

// The published release on the download host, its archive unpacked by the PowerShell stand-in into
// the tree that Debian's unzip made of it; the package's name.
std::string PublishRelease() {
  std::string const package = "Wendrake-" + std::string(wendrake::kVersion) + "-x64.zip";
  download::Publish("manifest.json", PublishedFile(L"manifest.json"));
  download::Publish("notices.json", PublishedFile(L"notices.json"));
  download::Publish(package, PublishedFile(Wide(package)));
  SetEnvironmentVariableW(L"WENDRAKE_TEST_POWERSHELL", (L"copy=" + Published(L"unpacked")).c_str());
  return package;
}

// What the publishing tool made of the test build's package, on the download host: the check finds
// the release and its notice, the install downloads and verifies the package, and the hand-over opens
// the package's own installer (the PowerShell stand-in puts the tree that Debian's unzip unpacked from
// the very archive in place), which asks before it changes anything and is declined here.
TEST_F(Install, APublishedReleaseGoesFromTheCheckToItsOwnInstaller) {
  std::string const package = PublishRelease();

  ScratchFolder local{L"release install published"};
  std::wstring installer;
  Seams seams = release::ScratchSeams(local.path());
  seams.beforeHandOver = [&installer](std::wstring const& path) { installer = path; };
  Sink sink;
  // The companion of an earlier build.
  Manager manager(wendrake::kBuildNumber - 1, "0.1.2", sink.callback(), seams);

  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(1));
  Event const offer = sink.events()[0];
  ASSERT_EQ(offer.status, Event::Available) << Utf8(offer.message);
  ASSERT_TRUE(offer.release);
  EXPECT_EQ(offer.release->version, wendrake::kVersion);
  EXPECT_EQ(offer.release->build, wendrake::kBuildNumber);
  EXPECT_EQ(offer.release->priority, "important");
  EXPECT_EQ(offer.release->notes, "修复了若干问题。");
  EXPECT_EQ(offer.release->url, std::string("https://") + wendrake::kCosHost + "/windows/" + package);

  manager.checkNotices();
  ASSERT_TRUE(sink.waitForCount(2));
  Event const notices = sink.events()[1];
  ASSERT_EQ(notices.status, Event::Done) << Utf8(notices.message);
  ASSERT_EQ(notices.notices.size(), 1u);
  EXPECT_EQ(notices.notices[0].id, "published-1");
  EXPECT_EQ(notices.notices[0].body, "服务将于周六维护。\n请提前保存。");

  manager.install(*offer.release);
  ASSERT_TRUE(sink.waitFor([](auto const& events) { return events.size() >= 3; }, std::chrono::seconds(120)));
  Event const installed = sink.events()[2];
  ASSERT_EQ(installed.status, Event::Launched) << Utf8(installed.message);
  json const started = Record(powerShellLog);
  EXPECT_EQ(started["arguments"].back(), wendrake::kVersion);
  EXPECT_EQ(started.value("copied", false), true);

  // The real installer of the package runs from the job's package folder and asks first.
  ASSERT_FALSE(installer.empty());
  wendrake::common::KernelHandle process;
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(process = ProcessOf(installer)); }));
  BoxRun const run = DriveStarted(std::move(process), [](Box const&, DWORD) { return IDCANCEL; });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].title, L"言屿 · 安装");
  EXPECT_EQ(run.exit_code, 2u);
}

// The package as the package command lays it out and the publishing tool packs it: its installer
// carries the list of exactly its Payload, in the build's fixed order.
TEST_F(Install, ThePackagesInstallerListsItsPayload) {
  std::optional<std::string> const list = PayloadListIn(Published(L"unpacked\\WendrakeSetup.exe"));
  ASSERT_TRUE(list);
  ASSERT_TRUE(wendrake::setup::detail::parse_payload_list(*list));
  EXPECT_EQ(*list, PayloadListOf(Published(L"unpacked\\Payload")));
}

// The same road, with a program of the user changing a byte of the library in the work folder after
// the manager's checks, while the prompt waits: the installer compares what it writes with the list
// that the package build put into it, refuses as for an incomplete payload, and leaves no version
// folder and no registration.
TEST_F(Install, APayloadChangedAfterTheChecksIsRefusedByTheInstaller) {
  PublishRelease();

  ScratchFolder local{L"release install changed"};
  std::wstring installer;
  Seams seams = release::ScratchSeams(local.path());
  seams.beforeHandOver = [&installer](std::wstring const& path) {
    installer = path;
    std::wstring const library = path.substr(0, path.rfind(L'\\')) + L"\\Payload\\WendrakeIme.dll";
    std::vector<uint8_t> bytes = ReadBytes(library);
    bytes[bytes.size() / 2] ^= 0x01;
    WriteBytes(library, bytes);
  };
  Sink sink;
  Manager manager(wendrake::kBuildNumber - 1, "0.1.2", sink.callback(), seams);
  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(1));
  ASSERT_TRUE(sink.events()[0].release);
  manager.install(*sink.events()[0].release);
  ASSERT_TRUE(sink.waitFor([](auto const& events) { return events.size() >= 2; }, std::chrono::seconds(120)));
  ASSERT_EQ(sink.events()[1].status, Event::Launched) << Utf8(sink.events()[1].message);

  ASSERT_FALSE(installer.empty());
  wendrake::common::KernelHandle process;
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(process = ProcessOf(installer)); }));
  BoxRun const run = DriveStarted(std::move(process), [](Box const&, DWORD) { return IDOK; });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.boxes.size(), 2u);
  EXPECT_EQ(run.boxes[1].title, L"言屿 · 操作失败");
  EXPECT_EQ(run.boxes[1].text, wendrake::setup::detail::error_message("incomplete_payload"));
  EXPECT_EQ(run.exit_code, 1u);
  std::filesystem::path const target = wendrake::setup::detail::install_root() / wendrake::kVersionW;
  EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(wendrake::setup::detail::current_com_dll().empty());
}

// The entries of the access list of `sddl`, converted as the manager converts it, and whether it is
// protected from what the folder above passes on.
std::vector<AccessEntry> DescriptorAccess(std::wstring const& sddl, bool& isProtected) {
  wendrake::common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present || !dacl ||
      !GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) {
    throw std::runtime_error("no access list");
  }
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  return AccessEntries(dacl);
}

// What a file or a folder that a program creates in a folder with the entries `parent` gets, by the
// documented rules of inheritance ("ACE Inheritance Rules"), which Windows applies and Wine does not.
std::vector<AccessEntry> Inherited(std::vector<AccessEntry> const& parent, bool folder) {
  std::vector<AccessEntry> inherited;
  for (AccessEntry entry : parent) {
    BYTE const flags = entry.flags;
    if (folder && (flags & CONTAINER_INHERIT_ACE)) {
      entry.flags = (flags & NO_PROPAGATE_INHERIT_ACE) ? BYTE{INHERITED_ACE}
                                                      : BYTE(INHERITED_ACE | (flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
    } else if (folder && (flags & OBJECT_INHERIT_ACE) && !(flags & NO_PROPAGATE_INHERIT_ACE)) {
      entry.flags = INHERITED_ACE | INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE;
    } else if (!folder && (flags & OBJECT_INHERIT_ACE)) {
      entry.flags = INHERITED_ACE;
    } else {
      continue;
    }
    inherited.push_back(entry);
  }
  return inherited;
}

// On a standard account the elevation prompt asks for an administrator's password and runs the
// installer as that administrator, whom an access list of the user and SYSTEM alone would deny its own
// files. So the work folder also lets the local Administrators read and run, never write, what is in
// it, and what is unpacked there inherits that. Wine keeps a file's access list as the owner's, the
// group's and the others' mode bits, so it cannot store an entry for Administrators (and it does not
// inherit): the list the job creates the folder with is read instead, and what Windows would pass on
// from it to an unpacked file and folder.
TEST_F(Install, AdministratorsMayReadAndRunWhatIsHandedOver) {
  ScratchFolder local{L"release-install-access"};
  ScratchFolder stage{L"release-install-access-stage"};
  Seams seams = GoodPath(local, stage);
  std::wstring const releaseFolder = release::ReleaseFolder(local.path());
  std::vector<AccessEntry> stored;
  seams.openInstaller = [&](std::wstring const&, std::wstring const&) -> uint32_t {
    std::vector<std::wstring> const folders = DownloadFolders(releaseFolder);
    if (folders.size() != 1) return ERROR_PATH_NOT_FOUND;
    stored = StoredAccess(releaseFolder + L"\\" + folders[0]);
    return ERROR_SUCCESS;
  };
  Sink sink;
  {
    Manager manager(10, "0.1.3", sink.callback(), seams);
    manager.install(Confirmed());
    ASSERT_TRUE(sink.waitForCount(1));
  }
  EXPECT_EQ(sink.events()[0].status, Event::Launched);

  // The job made its folder with that list: the folder stores what one made with it here stores.
  std::wstring const sddl = detail::workFolderSddl();
  std::wstring const same = local / L"same";
  ASSERT_TRUE(wendrake::services::detail::makeFolder(same, sddl));
  EXPECT_EQ(stored, StoredAccess(same));

  bool isProtected = false;
  std::vector<AccessEntry> const entries = DescriptorAccess(sddl, isProtected);
  EXPECT_TRUE(isProtected);
  std::wstring const user = wendrake::common::current_user_sid();
  DWORD constexpr readAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  auto const list = [&](BYTE flags) {
    return std::vector<AccessEntry>{{ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS, L"S-1-5-18"},
                                    {ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS, user},
                                    {ACCESS_ALLOWED_ACE_TYPE, flags, readAndRun, L"S-1-5-32-544"}};
  };
  BYTE constexpr passedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  struct Row {
    char const* what;
    std::vector<AccessEntry> entries;
    BYTE flags;
  } const rows[] = {
      {"the work folder", entries, passedOn},
      {"a folder unpacked into it", Inherited(entries, true), INHERITED_ACE | passedOn},
      {"a file unpacked into it", Inherited(entries, false), INHERITED_ACE},
      {"a file in that folder", Inherited(Inherited(entries, true), false), INHERITED_ACE},
  };
  for (Row const& row : rows) EXPECT_EQ(row.entries, list(row.flags)) << row.what;
}

// A stand-in for ShellExecuteExW while the elevation prompt is up: the hand-over waits until the test
// answers, at once when the answer was given beforehand. Shared with the hand-over, which may outlive
// the manager.
class Prompt {
 public:
  static std::function<uint32_t(std::wstring const&, std::wstring const&)> Seam(std::shared_ptr<Prompt> prompt) {
    return [prompt](std::wstring const& installer, std::wstring const& folder) {
      // While the prompt is up, nobody can replace the installer that is handed over.
      bool const deletable = DeleteFileW(installer.c_str()) != FALSE;
      std::unique_lock<std::mutex> lock(prompt->mutex_);
      prompt->installer_ = installer;
      prompt->folder_ = folder;
      prompt->deletable_ = deletable;
      prompt->thread_ = GetCurrentThreadId();
      prompt->shown_ = true;
      prompt->changed_.notify_all();
      prompt->changed_.wait(lock, [&] { return prompt->answer_.has_value(); });
      return *prompt->answer_;
    };
  }
  void answer(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = error;
    changed_.notify_all();
  }
  bool waitShown() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return shown_; });
  }
  // The thread that runs the hand-over, once it is shown.
  DWORD thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }
  // What the hand-over was given, and whether its installer could be deleted meanwhile.
  json seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"installer", wendrake::common::wide_to_utf8(installer_).value()},
            {"folder", wendrake::common::wide_to_utf8(folder_).value()},
            {"deletable", deletable_}};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shown_ = false;
  std::optional<uint32_t> answer_;
  std::wstring installer_;
  std::wstring folder_;
  bool deletable_ = true;
  DWORD thread_ = 0;
};

// ShellExecuteExW fails with ERROR_CANCELLED when the user declines the elevation prompt: nothing
// failed a check, and the update can be installed again. Every other failure is one of the job.
TEST_F(Install, AHandOverThatFailsSaysWhetherThePromptWasDeclined) {
  struct Case {
    char const* name;
    uint32_t error;
    int32_t status;
    wchar_t const* message;
  } const cases[] = {
      {"opened", ERROR_SUCCESS, Event::Launched, message::kInstallerOpened},
      {"the prompt declined", ERROR_CANCELLED, Event::Cancelled, message::kInstallDeclined},
      {"access denied", ERROR_ACCESS_DENIED, Event::Failed, message::kInstallFailed},
      {"no such file", ERROR_FILE_NOT_FOUND, Event::Failed, message::kInstallFailed},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder local{L"release-install-prompt"};
    ScratchFolder stage{L"release-install-prompt-stage"};
    Seams seams = GoodPath(local, stage);
    auto const prompt = std::make_shared<Prompt>();
    prompt->answer(c.error);
    seams.openInstaller = Prompt::Seam(prompt);
    Sink sink;
    {
      Manager manager(10, "0.1.3", sink.callback(), seams);
      manager.install(Confirmed());
      ASSERT_TRUE(sink.waitForCount(1));
    }
    std::vector<Event> const events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Install);
    EXPECT_EQ(events[0].status, c.status);
    EXPECT_TRUE(events[0].userInitiated);
    EXPECT_EQ(events[0].message, c.message);

    std::wstring const releaseFolder = release::ReleaseFolder(local.path());
    std::vector<std::wstring> const folders = DownloadFolders(releaseFolder);
    ASSERT_EQ(folders.size(), c.status == Event::Launched ? 1u : 0u);
    if (!folders.empty()) {
      std::wstring const package = releaseFolder + L"\\" + folders[0] + L"\\package";
      EXPECT_EQ(prompt->seen(), (json{{"installer", wendrake::common::wide_to_utf8(package + L"\\WendrakeSetup.exe").value()},
                                      {"folder", wendrake::common::wide_to_utf8(package).value()},
                                      {"deletable", false}}));
    } else {
      EXPECT_EQ(prompt->seen()["deletable"], false);
    }
  }
}

// The hand-over waits inside ShellExecuteExW until the user answers the elevation prompt, and the user
// may quit the companion meanwhile: the manager goes at once, and the hand-over, which may still start
// the installer, leaves the manager and its callback alone when it returns.
TEST_F(Install, TheManagerGoesAtOnceWhileThePromptWaits) {
  for (uint32_t const later : {static_cast<uint32_t>(ERROR_SUCCESS), static_cast<uint32_t>(ERROR_CANCELLED)}) {
    SCOPED_TRACE(later);
    ScratchFolder local{L"release-install-quit"};
    ScratchFolder stage{L"release-install-quit-stage"};
    Seams seams = GoodPath(local, stage);
    auto const prompt = std::make_shared<Prompt>();
    seams.openInstaller = Prompt::Seam(prompt);
    Sink sink;
    auto manager = std::make_unique<Manager>(10, "0.1.3", sink.callback(), seams);
    manager->install(Confirmed());
    ASSERT_TRUE(prompt->waitShown());
    wendrake::common::KernelHandle handOver(OpenThread(SYNCHRONIZE, FALSE, prompt->thread()));
    ASSERT_TRUE(handOver);

    std::atomic<bool> gone{false};
    size_t eventsWhenGone = 0;
    std::thread destroy([&] {
      manager.reset();
      eventsWhenGone = sink.events().size();
      gone = true;
    });
    ULONGLONG const start = GetTickCount64();
    bool const quick = WaitUntil([&] { return gone.load(); }, 3000);
    ULONGLONG const took = GetTickCount64() - start;
    prompt->answer(later);  // a destructor that waits for the prompt returns only now
    destroy.join();
    EXPECT_TRUE(quick) << "the manager took " << took << " ms to go";

    // Once answered, the hand-over ends by itself: its thread goes, the installer it held is free, and
    // nothing reached the callback; the work folder stays for the installer it may have started.
    EXPECT_EQ(WaitForSingleObject(handOver.get(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(eventsWhenGone, 0u);
    EXPECT_TRUE(sink.events().empty());
    std::wstring const releaseFolder = release::ReleaseFolder(local.path());
    std::vector<std::wstring> const folders = DownloadFolders(releaseFolder);
    ASSERT_EQ(folders.size(), 1u);
    std::wstring const installer = releaseFolder + L"\\" + folders[0] + L"\\package\\WendrakeSetup.exe";
    wendrake::common::FileHandle free(
        CreateFileW(installer.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(free);
  }
}

}  // namespace
