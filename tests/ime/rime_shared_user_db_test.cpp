// Several applications on one user folder, each a process of its own (rime_typist.exe) with the shipped
// rime.dll and Resources\rime, typing through the engine the text service uses or through the text
// service in the in-memory TSF host: each learns, each sees what the others learnt from its next
// composition on, and nothing taught is lost, also when one of them dies in the middle of a write.

#include <windows.h>

#include <gtest/gtest.h>

#include <rime_levers_api.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <algorithm>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/text.h"
#include "ime/rime_folder.h"
#include "ime/rime_runtime.h"
#include "tests/ime/rime_local_app_data.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_support.h"

namespace wendrake::ime {
namespace {

using testing::ListFolder;
using testing::LocalAppDataAt;
using testing::ReadBytes;
using testing::ScratchFolder;

constexpr wchar_t kTextDb[] = L"luna_pinyin.userdb.txt";
constexpr wchar_t kLevelDb[] = L"luna_pinyin.userdb";

// One application typing, in a process of its own.
class Typist : public tests::CommandProcess {
 public:
  explicit Typist(bool service = false)
      : CommandProcess(testing::ProgramDirectory() + L"\\rime_typist.exe", service ? L"--service" : L"")
  {
  }
  // A new composition of `letters`, then `key`: what that committed.
  std::string commit(const std::string& letters, const std::string& key)
  {
    const std::string shown = command("type " + letters);
    EXPECT_EQ(shown.rfind("shown", 0), 0u) << shown;
    return Answer(command("pick " + key), "commit ");
  }
  // What a new composition of `letters` offers first.
  std::string first(const std::string& letters) { return commit(letters, "space"); }
  void quit() { EXPECT_EQ(command("quit"), "bye"); }

  static std::string Answer(const std::string& line, const std::string& head)
  {
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    return line.rfind(head, 0) == 0 ? line.substr(head.size()) : "";
  }
};

// The names and bytes of every file below `folder` (a LOCK file by name only: its holder locked it).
std::map<std::wstring, std::vector<uint8_t>> Files(const std::wstring& folder)
{
  std::map<std::wstring, std::vector<uint8_t>> files;
  for (const std::wstring& name : ListFolder(folder)) {
    if (name == L"LOCK") {
      files[name];
      continue;
    }
    const std::wstring path = folder + L"\\" + name;
    if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
      for (auto& [inner, bytes] : Files(path)) files[name + L"\\" + inner] = std::move(bytes);
    } else {
      files[name] = ReadBytes(path);
    }
  }
  return files;
}

std::string Names(const std::map<std::wstring, std::vector<uint8_t>>& files)
{
  std::string names;
  for (const auto& [name, bytes] : files) names += common::wide_to_utf8(name).value_or("?") + " ";
  return names;
}

// The user folder holds the text db, and neither a LevelDB user db nor one set aside.
void ExpectOnlyTheTextDb(const std::wstring& folder)
{
  bool textDb = false;
  for (const std::wstring& name : ListFolder(folder)) {
    textDb |= name == kTextDb;
    EXPECT_NE(name, kLevelDb);
    EXPECT_EQ(name.find(L".old"), std::wstring::npos) << common::wide_to_utf8(name).value_or("?");
  }
  EXPECT_TRUE(textDb);
}

TEST(RimeSharedUserDb, EveryApplicationLearnsAndSeesWhatTheOthersLearnt)
{
  struct Case {
    const char* name;
    bool service;
    bool firstEndsFirst;
  };
  for (const Case& c : {Case{"engines, the first ends first", false, true},
                        Case{"engines, the second ends first", false, false},
                        Case{"text services", true, true}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch(L"rime-shared");
    LocalAppDataAt redirect(scratch.path());
    const std::wstring user = scratch / L"Wendrake\\Rime";

    Typist first(c.service);
    const std::string ni = first.commit("ni", "5");
    ASSERT_FALSE(ni.empty());
    EXPECT_EQ(first.first("ni"), ni);

    // Starts while the first is in a composition: it sees the first's pick at once and learns one of
    // its own before the first picks.
    EXPECT_EQ(first.command("type hao").rfind("shown", 0), 0u);
    Typist second(c.service);
    EXPECT_EQ(second.first("ni"), ni);
    const std::string shi = second.commit("shi", "5");
    ASSERT_FALSE(shi.empty());
    EXPECT_EQ(second.first("shi"), shi);
    const std::string hao = Typist::Answer(first.command("pick 5"), "commit ");
    ASSERT_FALSE(hao.empty());
    // Each sees the other's pick from its next composition on.
    EXPECT_EQ(first.first("shi"), shi);
    EXPECT_EQ(second.first("hao"), hao);

    if (c.firstEndsFirst) first.quit();
    second.quit();
    if (!c.firstEndsFirst) first.quit();

    Typist third(c.service);
    EXPECT_EQ(third.first("ni"), ni);
    EXPECT_EQ(third.first("shi"), shi);
    EXPECT_EQ(third.first("hao"), hao);
    third.quit();
    ExpectOnlyTheTextDb(user);
  }
}

// Every line of the text db is a comment, metadata or a whole entry.
void ExpectWholeLines(const std::wstring& file)
{
  const std::vector<uint8_t> bytes = ReadBytes(file);
  const std::regex entry("[a-z ]+\t[^\t]+\tc=-?[0-9]+ d=[-+.e0-9]+ t=[0-9]+\r?");
  std::string line;
  for (const uint8_t byte : bytes) {
    if (byte != '\n') {
      line += static_cast<char>(byte);
      continue;
    }
    if (!line.empty() && line[0] != '#') {
      EXPECT_TRUE(std::regex_match(line, entry)) << line;
    }
    line.clear();
  }
  EXPECT_TRUE(line.empty()) << "an unfinished last line: " << line;
}

// Has `typist` die in the middle of writing its pick of the fifth candidate, at rime.dll's call of
// `function`, with the lock that the processes share held.
void DieWriting(Typist& typist, const char* function)
{
  ASSERT_EQ(typist.command(std::string("stall ") + function), "stalling");
  const std::string stalled = typist.command("pick 5");
  EXPECT_EQ(stalled.rfind("stalled ", 0), 0u) << stalled;
  ASSERT_TRUE(TerminateProcess(typist.process(), 9));
  ASSERT_EQ(WaitForSingleObject(typist.process(), 10000), WAIT_OBJECT_0);
}

TEST(RimeSharedUserDb, AnApplicationKilledInTheMiddleOfAWriteLosesOnlyThatWrite)
{
  ScratchFolder scratch(L"rime-shared-kill");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  const std::wstring textDb = user + L"\\" + kTextDb;

  // The first dies while it appends a pick: what was written before stays as it was, half of the
  // pick's line after it.
  std::string ni;
  std::vector<uint8_t> torn;
  {
    Typist dying;
    ni = dying.commit("ni", "5");
    ASSERT_FALSE(ni.empty());
    const std::vector<uint8_t> written = ReadBytes(textDb);
    EXPECT_EQ(dying.command("type shi").rfind("shown", 0), 0u);
    DieWriting(dying, "WriteFile");
    torn = ReadBytes(textDb);
    ASSERT_GT(torn.size(), written.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), torn.begin()));
  }
  // The next sees what was written, and dies while it writes the file whole (which drops the
  // unfinished line): the file stays as it was.
  {
    Typist dying;
    const std::string shown = dying.command("type ni");
    EXPECT_EQ(shown.rfind("shown " + ni, 0), 0u) << shown;
    DieWriting(dying, "MoveFileExA");
    EXPECT_EQ(ReadBytes(textDb), torn);
  }

  // The others go on: they see what was written before, learn and share it.
  Typist second;
  EXPECT_EQ(second.first("ni"), ni);
  const std::string shi = second.commit("shi", "4");
  Typist third;
  EXPECT_EQ(third.first("shi"), shi);
  EXPECT_EQ(third.first("ni"), ni);
  const std::string hao = third.commit("hao", "4");
  EXPECT_EQ(second.first("hao"), hao);
  second.quit();
  third.quit();
  ExpectOnlyTheTextDb(user);
  ExpectWholeLines(textDb);
}

// Holds a LevelDB database open as LevelDB does on Windows: its LOCK file opened for writing with
// read sharing only, and locked whole.
class LevelDbHolder {
 public:
  explicit LevelDbHolder(const std::wstring& folder)
      : lock_(CreateFileW((folder + L"\\LOCK").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))
  {
    locked_ = lock_ && LockFile(lock_.get(), 0, 0, MAXDWORD, MAXDWORD);
  }
  bool locked() const { return locked_; }

 private:
  common::FileHandle lock_;
  bool locked_ = false;
};

// A user folder that an earlier version left: its LevelDB user db holds one pick of "ni", which the
// shipped schema's text db does not hold yet. Returns that pick.
std::string LeaveLevelDb(const ScratchFolder& scratch, const std::wstring& user)
{
  std::string picked;
  {
    RimeEngine engine;
    if (!engine.session) return "";
    EngineView view;
    for (char c : std::string("ni")) engine.process(c, view);
    if (view.candidates.size() != 5) return "";
    picked = view.candidates[4];
    engine.clear();
    // Without a session no user db stays open here.
    engine.runtime->api->destroy_session(engine.session);
    engine.session = 0;
    RimeModule* levers = engine.runtime->api->find_module("levers");
    if (!levers || !levers->get_api) return "";
    auto* api = reinterpret_cast<RimeLeversApi*>(levers->get_api());
    const std::wstring snapshot = scratch / L"earlier.userdb.txt";
    const std::string snapshotName = RimeFolder(scratch.path()) + "\\earlier.userdb.txt";
    const std::string text = "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n#@/tick\t10\n"
                             "ni \t" + picked + "\tc=5 d=5 t=10\n";
    testing::WriteBytes(snapshot, std::vector<uint8_t>(text.begin(), text.end()));
    if (!api->restore_user_dict(snapshotName.c_str())) return "";
  }
  DeleteFileW((user + L"\\" + kTextDb).c_str());
  return picked;
}

TEST(RimeSharedUserDb, AnEarlierVersionsLevelDbIsTakenInOnlyWhenNoProcessHasItOpen)
{
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held open by another process" : "not open");
    ScratchFolder scratch(L"rime-shared-leveldb");
    LocalAppDataAt redirect(scratch.path());
    const std::wstring user = scratch / L"Wendrake\\Rime";
    const std::string earlier = LeaveLevelDb(scratch, user);
    ASSERT_FALSE(earlier.empty());
    const std::wstring levelDb = user + L"\\" + kLevelDb;
    ASSERT_TRUE(std::filesystem::exists(levelDb + L"\\CURRENT"));

    std::unique_ptr<LevelDbHolder> holder;
    if (held) {
      holder = std::make_unique<LevelDbHolder>(levelDb);
      ASSERT_TRUE(holder->locked());
    }
    const auto before = Files(levelDb);
    {
      Typist first;
      Typist second;
      if (held) {
        EXPECT_NE(first.first("ni"), earlier);
        const std::string hao = first.commit("hao", "5");
        EXPECT_EQ(second.first("hao"), hao);
      } else {
        EXPECT_EQ(first.first("ni"), earlier);
        EXPECT_EQ(second.first("ni"), earlier);
      }
      first.quit();
      second.quit();
    }
    if (held) {
      // Nobody repaired, renamed or rewrote the database that was open: no lost folder, no new
      // MANIFEST, the same CURRENT, the same bytes in every file.
      const auto after = Files(levelDb);
      EXPECT_EQ(Names(after), Names(before));
      EXPECT_TRUE(after == before) << "a file of the open database changed";
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(user + L"\\" + kTextDb));
  }
}

}  // namespace
}  // namespace wendrake::ime
