// Several applications on one user folder, each a process of its own (rime_typist.exe) with the shipped
// rime.dll and Resources\rime, typing through the engine the text service uses or through the text
// service in the in-memory TSF host: each learns, each sees what the others learnt from its next
// composition on, and nothing taught is lost, also when one of them dies in the middle of a write,
// stops while it holds the lock or cannot open it (rime_code_pages_test.sh: programs of two code pages).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <rime_levers_api.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/handles.h"
#include "common/text.h"
#include "ime/rime_folder.h"
#include "ime/rime_runtime.h"
#include "tests/ime/rime_local_app_data.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_pipe_server.h"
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
  explicit Typist(bool service = false) : Typist(service ? L"--service" : L"") {}
  explicit Typist(const wchar_t* arguments)
      : CommandProcess(testing::ProgramDirectory() + L"\\rime_typist.exe", arguments)
  {
  }
  // The microseconds of the slowest key of the last type or pick.
  int64_t slowest() { return std::stoll("0" + Answer(command("slowest"), "slowest ")); }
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

// The user folder holds the text db, and neither a LevelDB user db, one set aside, a copy left from a
// whole write nor a pick set aside that no writer took in.
void ExpectOnlyTheTextDb(const std::wstring& folder)
{
  bool textDb = false;
  for (const std::wstring& name : ListFolder(folder)) {
    textDb |= name == kTextDb;
    EXPECT_NE(name, kLevelDb);
    EXPECT_EQ(name.find(L".old"), std::wstring::npos) << common::wide_to_utf8(name).value_or("?");
    EXPECT_EQ(name.find(L".tmp"), std::wstring::npos) << common::wide_to_utf8(name).value_or("?");
    EXPECT_EQ(name.find(L".pending"), std::wstring::npos) << common::wide_to_utf8(name).value_or("?");
  }
  EXPECT_TRUE(textDb);
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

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
    DieWriting(dying, "MoveFileExW");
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

// A line that a writer appended without advancing the count (killed between the two) is taken in by
// the next whole write, which drops only the unfinished line after it.
TEST(RimeSharedUserDb, ALineTheCountNeverAnnouncedSurvivesTheNextWholeWrite)
{
  ScratchFolder scratch(L"rime-shared-unannounced");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  const std::wstring textDb = user + L"\\" + kTextDb;

  Typist typist;
  const std::string ni = typist.commit("ni", "5");
  ASSERT_FALSE(ni.empty());
  std::string fifth;
  {
    Typist reader;
    const std::string shown = reader.command("type hao");
    const size_t bar = shown.rfind('|');
    ASSERT_NE(bar, std::string::npos) << shown;
    fifth = shown.substr(bar + 1);
    reader.quit();
  }
  std::smatch tick;
  const std::string before = Text(ReadBytes(textDb));
  ASSERT_TRUE(std::regex_search(before, tick, std::regex("#@/tick\t([0-9]+)")));
  const std::string unannounced = "hao \t" + fifth + "\tc=9 d=9 t=" + tick[1].str() + "\n";
  const std::string torn = "shi \t";
  std::vector<uint8_t> bytes = ReadBytes(textDb);
  bytes.insert(bytes.end(), unannounced.begin(), unannounced.end());
  bytes.insert(bytes.end(), torn.begin(), torn.end());
  testing::WriteBytes(textDb, bytes);

  // The unfinished line makes this commit write the file whole.
  const std::string xuexi = typist.commit("xuexi", "2");
  const std::string after = Text(ReadBytes(textDb));
  EXPECT_NE(after.find("hao \t" + fifth + "\tc=9 "), std::string::npos) << after;
  EXPECT_EQ(after.find(torn, after.size() - torn.size()), std::string::npos) << after;
  ExpectWholeLines(textDb);
  EXPECT_EQ(typist.first("hao"), fifth);
  typist.quit();
  Typist next;
  EXPECT_EQ(next.first("hao"), fifth);
  EXPECT_EQ(next.first("xuexi"), xuexi);
  EXPECT_EQ(next.first("ni"), ni);
  next.quit();
  ExpectOnlyTheTextDb(user);
}

// What a text db holds: each entry's last value ("code\tword" to "c=.. d=.. t=.."), its entry lines and
// all its lines.
struct DbLines {
  std::map<std::string, std::string> entries;
  size_t entryLines = 0;
  size_t lines = 0;
};

DbLines ReadDb(const std::wstring& file)
{
  DbLines db;
  const std::string text = Text(ReadBytes(file));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++db.lines;
    const size_t tab = line.rfind('\t');
    if (line[0] == '#' || tab == std::string::npos) continue;
    ++db.entryLines;
    db.entries[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return db;
}

// A text db as a long use leaves it: `learnt` as they are, and `entries` generated two-syllable entries,
// each written `times` times over with rising commits and ticks.
void WriteManyTimes(const std::wstring& file, const std::map<std::string, std::string>& learnt, int entries,
                    int times)
{
  static const char* const kSyllables[] = {"ba", "bei", "cai", "chang", "fa", "ge", "jia", "jin", "kai", "lai",
                                           "ma", "mei", "men", "shang", "ta", "xia", "yi", "zai", "zhe", "zi"};
  constexpr int kCount = sizeof kSyllables / sizeof kSyllables[0];
  std::string text = "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n#@/rime_version\t1.8.5\n";
  for (int time = 1; time <= times; ++time) {
    for (int i = 0; i < entries; ++i) {
      std::string word;
      for (const int character : {0x4E00 + i % 20000, 0x4E00 + (i / 20000 * 7 + i * 3) % 20000}) {
        word += static_cast<char>(0xE0 | (character >> 12));
        word += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        word += static_cast<char>(0x80 | (character & 0x3F));
      }
      const std::string tick = std::to_string(time);
      text += std::string(kSyllables[i % kCount]) + " " + kSyllables[i / kCount % kCount] + " \t" + word +
              "\tc=" + tick + " d=" + tick + " t=" + tick + "\n";
    }
    text += "#@/tick\t" + std::to_string(time) + "\n";
  }
  for (const auto& [key, value] : learnt) text += key + "\t" + value + "\n";
  testing::WriteBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
}

// The learnt entries of a user folder in which `typist` picked the fifth candidates of "ni" and the
// fourth of "hao" and ended; returns those picks.
std::pair<std::string, std::string> LearnTwo(Typist& typist)
{
  const std::string ni = typist.commit("ni", "5");
  const std::string hao = typist.commit("hao", "4");
  typist.quit();
  return {ni, hao};
}

// A year of picks of the same entries: the first application that types and ends writes the file anew
// with each entry once, and what was learnt stays as it was.
TEST(RimeSharedUserDb, AnOvergrownFileIsWrittenWithEachEntryOnceWhenAnApplicationEnds)
{
  ScratchFolder scratch(L"rime-shared-compaction");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  const std::wstring textDb = user + L"\\" + kTextDb;
  std::string ni, hao;
  {
    Typist learner;
    std::tie(ni, hao) = LearnTwo(learner);
  }
  ASSERT_FALSE(ni.empty());
  WriteManyTimes(textDb, ReadDb(textDb).entries, 300, 5);
  const DbLines before = ReadDb(textDb);
  ASSERT_GT(before.entryLines, 4 * before.entries.size());

  std::string shi;
  {
    Typist typist;
    EXPECT_EQ(typist.first("hao"), hao);
    shi = typist.commit("shi", "5");
    typist.quit();
  }
  const DbLines after = ReadDb(textDb);
  EXPECT_EQ(after.entryLines, after.entries.size());
  for (const auto& [key, value] : before.entries) {
    if (key.rfind("hao \t", 0) == 0) continue;  // picked again
    EXPECT_EQ(after.entries.count(key) ? after.entries.at(key) : "(missing)", value) << key;
  }
  ExpectWholeLines(textDb);

  Typist next;
  EXPECT_EQ(next.first("ni"), ni);
  EXPECT_EQ(next.first("hao"), hao);
  EXPECT_EQ(next.first("shi"), shi);
  next.quit();
  ExpectOnlyTheTextDb(user);
}

// A file too large to read at the activation is read on a thread of its own: a pick made before its
// entries are in counts on from the entry the file holds (its commits and tick), not from nothing.
TEST(RimeSharedUserDb, APickBeforeALargeFileIsInCountsOnFromWhatItHolds)
{
  ScratchFolder scratch(L"rime-shared-large");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring textDb = scratch / L"Wendrake\\Rime\\luna_pinyin.userdb.txt";
  std::string ni, hao;
  {
    Typist learner;
    std::tie(ni, hao) = LearnTwo(learner);
  }
  ASSERT_FALSE(ni.empty());
  const std::string key = "ni \t" + ni;
  std::map<std::string, std::string> learnt = ReadDb(textDb).entries;
  ASSERT_TRUE(learnt.count(key));
  learnt[key] = "c=7 d=7 t=2";
  WriteManyTimes(textDb, learnt, 100000, 1);

  {
    // The same pick again, wherever it stands, whether or not the entries are in yet.
    Typist typist;
    const std::string shown = typist.command("type ni");
    const size_t at = ("|" + shown.substr(std::min<size_t>(6, shown.size())) + "|").find("|" + ni + "|");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string before = shown.substr(6, at);
    const auto position = std::count(before.begin(), before.end(), '|') + 1;
    EXPECT_EQ(Typist::Answer(typist.command("pick " + std::to_string(position)), "commit "), ni);
    typist.quit();
  }
  const DbLines db = ReadDb(textDb);
  ASSERT_TRUE(db.entries.count(key));
  EXPECT_EQ(db.entries.at(key).rfind("c=8 ", 0), 0u) << db.entries.at(key);
  EXPECT_EQ(db.entries.size(), learnt.size() + 100000);
  // Until its entries are in, the next application offers what the shared dictionary offers.
  Typist next;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string shown;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = next.command("type ni");
    ASSERT_EQ(next.command("clear"), "cleared");
    if (shown.rfind("shown " + ni, 0) == 0) break;
  }
  EXPECT_EQ(shown.rfind("shown " + ni, 0), 0u) << shown;
  EXPECT_EQ(next.first("hao"), hao);
  next.quit();
}

// Applications that type the same words day after day, one after the other, keep the file within a
// small multiple of what it holds.
TEST(RimeSharedUserDb, ApplicationsTypingTheSameWordsInTurnKeepTheFileSmall)
{
  ScratchFolder scratch(L"rime-shared-in-turn");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring textDb = scratch / L"Wendrake\\Rime\\luna_pinyin.userdb.txt";
  const char* const kWords[] = {"ni", "hao", "shi", "ren", "xue", "zhong", "guo", "wo", "ta", "men"};
  for (int application = 0; application < 3; ++application) {
    SCOPED_TRACE(application);
    Typist typist;
    for (int pick = 0; pick < 100; ++pick) {
      ASSERT_FALSE(typist.commit(kWords[pick % 10], pick % 3 ? "space" : "2").empty());
    }
    typist.quit();
    const DbLines db = ReadDb(textDb);
    // Beyond twice its entries and metadata (at most 6 lines) and 64, a closing writer compacts it.
    EXPECT_LE(db.lines, 2 * (db.entries.size() + 6) + 64) << db.entries.size() << " entries";
  }
}

// An application that ends while another types writes the file anew; it dies in the middle of that
// write or stops there, holding the lock: the file stays as it was, the other's picks wait in memory,
// and once the lock is free nothing of either is lost.
TEST(RimeSharedUserDb, ACompactionKilledInTheMiddleLosesNothing)
{
  for (const char* function : {"WriteFile", "MoveFileExW"}) {
    SCOPED_TRACE(function);
    ScratchFolder scratch(L"rime-shared-compaction-kill");
    LocalAppDataAt redirect(scratch.path());
    const std::wstring user = scratch / L"Wendrake\\Rime";
    const std::wstring textDb = user + L"\\" + kTextDb;
    std::filesystem::create_directories(user);
    WriteManyTimes(textDb, {}, 300, 5);

    Typist ending;
    const std::string ni = ending.commit("ni", "5");
    ASSERT_FALSE(ni.empty());
    Typist other;
    EXPECT_EQ(other.first("ni"), ni);
    const std::vector<uint8_t> written = ReadBytes(textDb);
    ASSERT_EQ(ending.command(std::string("stall ") + function), "stalling");
    const std::string stalled = ending.command("quit");
    ASSERT_EQ(stalled.rfind("stalled ", 0), 0u) << stalled;

    // The other types on at once while the lock is held.
    const std::string hao = other.commit("hao", "5");
    ASSERT_FALSE(hao.empty());
    EXPECT_LT(other.slowest(), 500000);
    EXPECT_EQ(other.first("hao"), hao);
    EXPECT_TRUE(ReadBytes(textDb) == written) << "the file changed while its writer held the lock";

    ASSERT_TRUE(TerminateProcess(ending.process(), 9));
    ASSERT_EQ(WaitForSingleObject(ending.process(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReadBytes(textDb) == written);
    const std::string shi = other.commit("shi", "4");
    other.quit();
    // The other's close wrote the file anew and removed the copy left beside it.
    const DbLines db = ReadDb(textDb);
    EXPECT_EQ(db.entryLines, db.entries.size());
    ExpectOnlyTheTextDb(user);

    Typist next;
    EXPECT_EQ(next.first("ni"), ni);
    EXPECT_EQ(next.first("hao"), hao);
    EXPECT_EQ(next.first("shi"), shi);
    next.quit();
    ExpectWholeLines(textDb);
  }
}

// Where the file system gives the folder no 128-bit file ID (refused, as on some network shares) or no
// ID at all, the processes still share one lock and count: each sees the others' picks and nothing is
// left set aside.
TEST(RimeSharedUserDb, AVolumeWithoutFileIdsSharesOneLockAllTheSame)
{
  for (const wchar_t* arguments : {L"--file-ids=refused", L"--file-ids=none"}) {
    SCOPED_TRACE(common::wide_to_utf8(arguments).value_or("?"));
    ScratchFolder scratch(L"rime-shared-no-file-id");
    LocalAppDataAt redirect(scratch.path());
    const std::wstring user = scratch / L"Wendrake\\Rime";

    Typist first(arguments);
    const std::string ni = first.commit("ni", "5");
    ASSERT_FALSE(ni.empty());
    Typist second(arguments);
    EXPECT_EQ(second.first("ni"), ni);
    const std::string hao = second.commit("hao", "5");
    EXPECT_EQ(first.first("hao"), hao);
    first.quit();
    second.quit();

    Typist third(arguments);
    EXPECT_EQ(third.first("ni"), ni);
    EXPECT_EQ(third.first("hao"), hao);
    third.quit();
    ExpectOnlyTheTextDb(user);
  }
}

// Another program holds the file without write sharing: a process that closes then, holding the lock,
// sets its pick aside, and the next write of a process that has written before, even one that read the
// file meanwhile, takes it in.
TEST(RimeSharedUserDb, APickThatCouldNotBeWrittenAtACloseReachesTheFileLater)
{
  ScratchFolder scratch(L"rime-shared-held-file");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  const std::wstring textDb = user + L"\\" + kTextDb;

  Typist writer;
  const std::string ni = writer.commit("ni", "5");
  ASSERT_FALSE(ni.empty());
  std::string ren;
  {
    common::FileHandle held(CreateFileW(textDb.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << GetLastError();
    Typist closer;
    ren = closer.commit("ren", "5");
    ASSERT_FALSE(ren.empty());
    closer.quit();
    EXPECT_EQ(writer.command("type hao").rfind("shown", 0), 0u);
  }
  const std::string hao = Typist::Answer(writer.command("pick 5"), "commit ");
  ASSERT_FALSE(hao.empty());
  const DbLines db = ReadDb(textDb);
  EXPECT_TRUE(db.entries.count("ren \t" + ren)) << Text(ReadBytes(textDb));
  ExpectOnlyTheTextDb(user);
  writer.quit();

  Typist next;
  EXPECT_EQ(next.first("ren"), ren);
  EXPECT_EQ(next.first("hao"), hao);
  next.quit();
}

// A tick that does not parse as a count ("-1", which reads as the largest count) is left out as an
// unfinished line is, and an entry set aside never overrides a newer line of the file.
TEST(RimeSharedUserDb, UntrustedTicksAndOlderLinesSetAsideLoseToTheFile)
{
  ScratchFolder scratch(L"rime-shared-weighed");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  const std::wstring textDb = user + L"\\" + kTextDb;
  std::filesystem::create_directories(user);
  const std::string header = "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n";
  const std::string file = header + "#@/tick\t9\nhao \t\xE5\xA5\xBD\tc=7 d=7 t=9\n#@/tick\t-1\n";
  const std::string aside = "hao \t\xE5\xA5\xBD\tc=1 d=1 t=5\nxue \t\xE5\xAD\xA6\tc=2 d=2 t=3\n";
  testing::WriteBytes(textDb, std::vector<uint8_t>(file.begin(), file.end()));
  testing::WriteBytes(textDb + L".1-1.pending", std::vector<uint8_t>(aside.begin(), aside.end()));

  Typist typist;
  ASSERT_FALSE(typist.commit("ni", "5").empty());
  typist.quit();
  // The pick counts on from the largest tick trusted.
  const std::string text = Text(ReadBytes(textDb));
  const size_t tick = text.rfind("#@/tick\t");
  ASSERT_NE(tick, std::string::npos) << text;
  EXPECT_EQ(text.substr(tick, text.find('\n', tick) - tick), "#@/tick\t10") << text;
  const DbLines db = ReadDb(textDb);
  EXPECT_EQ(db.entries.at("hao \t\xE5\xA5\xBD"), "c=7 d=7 t=9") << text;
  EXPECT_EQ(db.entries.count("xue \t\xE5\xAD\xA6"), 1u) << text;
  ExpectOnlyTheTextDb(user);
}

// The names of the lock and the count: the identity of the folder that holds the text db (its volume
// serial number and 128-bit file ID) and a hash of the file's name upper-cased, which no spelling changes.
std::wstring ShareName(const std::wstring& folder, const std::wstring& suffix)
{
  common::FileHandle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILE_ID_INFO info{};
  if (!handle || !GetFileInformationByHandleEx(handle.get(), FileIdInfo, &info, sizeof info)) return L"";
  uint64_t low = 0;
  uint64_t high = 0;
  std::memcpy(&low, info.FileId.Identifier, 8);
  std::memcpy(&high, info.FileId.Identifier + 8, 8);
  uint64_t hash = 14695981039346656037ull;
  for (const wchar_t unit : std::wstring(L"LUNA_PINYIN.USERDB.TXT")) {
    hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ull;
  }
  wchar_t name[112];
  swprintf(name, 112, L"Local\\rime.text_db.%016llx.%016llx%016llx.%016llx%ls",
           static_cast<unsigned long long>(info.VolumeSerialNumber), static_cast<unsigned long long>(high),
           static_cast<unsigned long long>(low), static_cast<unsigned long long>(hash), suffix.c_str());
  return name;
}

// The security descriptor of a kernel object as SDDL: its DACL and mandatory label.
std::wstring Sddl(HANDLE object)
{
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr,
                      nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR text = nullptr;
  std::wstring sddl = L"(not convertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return sddl;
}

// The lock and the count are named after the folder and created for the user and SYSTEM with a low
// mandatory label, so that the user's processes of every integrity level open them whichever made them
// first. Wine keeps the DACL and drops the label: the label is checked in the descriptor rime.dll passed.
TEST(RimeSharedUserDb, TheLockAndCountAreTheUsersWithALowLabel)
{
  ScratchFolder scratch(L"rime-shared-security");
  LocalAppDataAt redirect(scratch.path());
  const std::wstring user = scratch / L"Wendrake\\Rime";
  Typist typist;
  ASSERT_FALSE(typist.commit("ni", "5").empty());

  const std::string dacl =
      "D:P(A;;GA;;;" + common::wide_to_utf8(tests::CurrentUserSidString()).value_or("?") + ")(A;;GA;;;SY)";
  // S:(ML;;NW;;;LW): low integrity (S-1-16-4096), no write up (SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, 1).
  const std::string label = " label S-1-16-4096 mask 1";
  EXPECT_EQ(typist.command("descriptors"), "descriptors " + dacl + label + "|" + dacl + label);
  const std::wstring lockName = ShareName(user, L".lock");
  common::KernelHandle lock(OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, lockName.c_str()));
  ASSERT_TRUE(lock) << common::wide_to_utf8(lockName).value_or("?") << " " << GetLastError();
  EXPECT_EQ(common::wide_to_utf8(Sddl(lock.get())).value_or("?").substr(0, dacl.size()), dacl);
  common::KernelHandle count(OpenFileMappingW(READ_CONTROL, FALSE, ShareName(user, L".generation").c_str()));
  ASSERT_TRUE(count) << GetLastError();
  EXPECT_EQ(common::wide_to_utf8(Sddl(count.get())).value_or("?").substr(0, dacl.size()), dacl);
  typist.quit();
}

// Another process holds the lock and stops there, alive, in the middle of its append; or this one is
// refused the named objects (their descriptor or label keeps it out). Either way its keys and commits
// go on at once, it never writes the file without the lock, and its picks reach the file once the
// lock is free: its own next sync writes them, or the next writer takes in what it set aside.
TEST(RimeSharedUserDb, AProcessWithoutTheLockGoesOnAndLosesNothing)
{
  // Far below the 2 s that a wait for the lock took, far above a key under a loaded Wine.
  constexpr int64_t kKeyMicros = 500000;
  struct Case {
    const char* name;
    const wchar_t* arguments;
  };
  for (const Case& c : {Case{"the lock held by a stopped process", L""},
                        Case{"the named objects denied", L"--denied"}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch(L"rime-shared-stopped");
    LocalAppDataAt redirect(scratch.path());
    const std::wstring user = scratch / L"Wendrake\\Rime";
    const std::wstring textDb = user + L"\\" + kTextDb;

    Typist holder;
    const std::string ni = holder.commit("ni", "5");
    ASSERT_FALSE(ni.empty());
    EXPECT_EQ(holder.command("type shi").rfind("shown", 0), 0u);
    ASSERT_EQ(holder.command("stall WriteFile"), "stalling");
    const std::string stalled = holder.command("pick 5");
    ASSERT_EQ(stalled.rfind("stalled ", 0), 0u) << stalled;
    const std::vector<uint8_t> held = ReadBytes(textDb);

    Typist other(c.arguments);
    EXPECT_EQ(other.first("ni"), ni);
    EXPECT_EQ(other.command("type hao").rfind("shown", 0), 0u);
    EXPECT_LT(other.slowest(), kKeyMicros);
    const std::string hao = Typist::Answer(other.command("pick 5"), "commit ");
    ASSERT_FALSE(hao.empty());
    EXPECT_LT(other.slowest(), kKeyMicros);
    EXPECT_EQ(other.first("hao"), hao);
    EXPECT_LT(other.slowest(), kKeyMicros);
    // One that closes meanwhile sets its pick aside for the next writer.
    std::string ren;
    {
      Typist closer(c.arguments);
      ren = closer.commit("ren", "5");
      ASSERT_FALSE(ren.empty());
      EXPECT_LT(closer.slowest(), kKeyMicros);
      closer.quit();
    }
    EXPECT_TRUE(ReadBytes(textDb) == held) << "the file changed while its writer held the lock";

    // The holder dies there: the lock is free, its unfinished line is dropped by the next whole write.
    ASSERT_TRUE(TerminateProcess(holder.process(), 9));
    ASSERT_EQ(WaitForSingleObject(holder.process(), 10000), WAIT_OBJECT_0);
    Typist third;
    EXPECT_EQ(third.first("ni"), ni);
    const std::string xuexi = third.commit("xuexi", "2");
    ASSERT_FALSE(xuexi.empty());
    // Without the count a process learns of others' writes at its own next commit.
    if (*c.arguments) EXPECT_EQ(other.first("hao"), hao);
    EXPECT_EQ(other.first("xuexi"), xuexi);
    other.quit();
    third.quit();

    Typist last;
    EXPECT_EQ(last.first("ni"), ni);
    EXPECT_EQ(last.first("hao"), hao);
    EXPECT_EQ(last.first("xuexi"), xuexi);
    EXPECT_EQ(last.first("ren"), ren);
    last.quit();
    ExpectWholeLines(textDb);
    ExpectOnlyTheTextDb(user);
  }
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

// No release stored its user dictionary in LevelDB: a LevelDB user db found in the user folder is
// neither taken in nor opened, repaired, renamed or rewritten, whether or not a process holds it open.
TEST(RimeSharedUserDb, AnEarlierLevelDbIsLeftAsItWas)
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
      EXPECT_NE(first.first("ni"), earlier);
      const std::string hao = first.commit("hao", "5");
      EXPECT_EQ(second.first("hao"), hao);
      first.quit();
      second.quit();
    }
    // No lost folder, no new MANIFEST, the same CURRENT, the same bytes in every file.
    const auto after = Files(levelDb);
    EXPECT_EQ(Names(after), Names(before));
    EXPECT_TRUE(after == before) << "a file of the LevelDB user db changed";
    EXPECT_TRUE(std::filesystem::is_regular_file(user + L"\\" + kTextDb));
  }
}

}  // namespace
}  // namespace wendrake::ime
