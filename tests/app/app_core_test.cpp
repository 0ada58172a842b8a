// The companion's pure pieces: the command line, the tray GUID, the same-user check, the state
// message and the enabling record.
#include "app/app.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace wendrake::app {
namespace {

// Each row lists arguments and the expected flags: quit is set by an exact "--quit" anywhere,
// while show starts true and is decided by whichever of "--background" (false) or "--settings"
// (true) comes last.
TEST(CommandLineTest, QuitAndShowFollowTheArgumentsInOrder) {
  struct Row {
    std::vector<std::wstring> arguments;
    bool quit;
    bool show;
  };
  // For example {"--settings", "--background"} gives show false because "--background" is last,
  // and {"--quit", "--background"} gives quit true and show false, since "--quit" leaves show
  // alone.
  Row const rows[] = {
      {{}, false, true},
      {{L"--background"}, false, false},
      {{L"--background", L"--settings"}, false, true},
      {{L"--settings", L"--background"}, false, false},
      {{L"--quit"}, true, true},
      {{L"--quit", L"--background"}, true, false},
      {{L"--QUIT"}, false, true},        // compared case-sensitively
      {{L"--background=1"}, false, true},  // and whole
      {{L"other", L"--settings"}, false, true},
  };
  for (auto const& row : rows) {
    CommandLine const line = ReadCommandLine(row.arguments);
    std::wstring joined;
    // The joined arguments serve only as the failure message; the std::string range constructor
    // narrows each wchar_t to a char, which keeps these ASCII arguments readable.
    for (auto const& argument : row.arguments) joined += argument + L" ";
    EXPECT_EQ(line.quit, row.quit) << std::string(joined.begin(), joined.end());
    EXPECT_EQ(line.show, row.show) << std::string(joined.begin(), joined.end());
  }
}

// Checks that the GUID depends only on the path: the same path in another case gives the same
// GUID, a path with another version folder gives a different one, and an empty path is refused.
TEST(TrayGuidTest, IsAFixedFunctionOfTheLowerCasedPath) {
  GUID guid{};
  ASSERT_TRUE(detail::TrayGuidForPath(L"\\\\?\\C:\\Program Files\\Wendrake\\0.1.3\\Wendrake.exe", guid));
  GUID const expected{0x59463837, 0xf34b, 0x85a4, {0xbf, 0xbd, 0x00, 0xa6, 0x29, 0xff, 0xd9, 0x8a}};
  EXPECT_TRUE(IsEqualGUID(guid, expected));

  GUID lower{};
  // Equal to the mixed-case result, so case is folded before the GUID is derived.
  ASSERT_TRUE(detail::TrayGuidForPath(L"\\\\?\\c:\\program files\\wendrake\\0.1.3\\wendrake.exe", lower));
  EXPECT_TRUE(IsEqualGUID(lower, expected));

  GUID moved{};
  ASSERT_TRUE(detail::TrayGuidForPath(L"\\\\?\\C:\\Program Files\\Wendrake\\0.1.4\\Wendrake.exe", moved));
  GUID const other{0x5b4af281, 0xaf26, 0x8bf0, {0xa0, 0xce, 0x1a, 0x1a, 0xf9, 0x21, 0x5e, 0x87}};
  EXPECT_TRUE(IsEqualGUID(moved, other));

  GUID empty{};
  // An empty path makes the function return false.
  EXPECT_FALSE(detail::TrayGuidForPath(L"", empty));
}

// Compares the current process's SID string against the current user's SID, a different SID, a
// case-changed SID and process id 0; only the exact SID with a real process id passes.
TEST(OwnUserProcessTest, NeedsThisExecutableAndThisUser) {
  std::wstring const sid = CurrentUserSid();
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(IsOwnUserProcess(GetCurrentProcessId(), sid));
  // Wine has one user, so another user is another SID string; the comparison is exact.
  EXPECT_FALSE(IsOwnUserProcess(GetCurrentProcessId(), L"S-1-5-21-1-2-3-1001"));
  std::wstring lowered = sid;
  // Only the first character's case changes, and the check fails, so the SID string comparison is
  // case-sensitive.
  lowered[0] = L's';
  EXPECT_FALSE(IsOwnUserProcess(GetCurrentProcessId(), lowered));
  // Process id 0 is refused even with the right SID.
  EXPECT_FALSE(IsOwnUserProcess(0, sid));
}

// The state message and the enabling, from App state alone (no window is made).
TEST(ControlRecordTest, FollowsTheSwitchesTheRoundAndTheWorkInFlight) {
  Source const someone{4242, 7};
  struct Row {
    char const* name;
    bool cloud, automatic, composing, pending;
    Source source;
    char const* text;
    char const* translation;
    std::wstring message;
    detail::ControlRecord expected;
  };
  // In the rows, the next-to-last string is the switch note: off, manual, automatic or composing.
  // The last string takes the round message when one is set, and otherwise repeats the note.
  std::wstring const off = kCloudLearningOff;
  std::wstring const manual = L"自动翻译已关闭，可点击“翻译”。";
  std::wstring const automatic = L"自动翻译已开启。";
  std::wstring const composing = L"正在输入，选词完成后再翻译。";
  // The first flag follows cloud learning. The second is true only with cloud on, no composition,
  // nothing pending, a source and non-empty text. The third is true whenever a translation exists,
  // even with cloud off. The last three stay false in every row.
  Row const rows[] = {
      {"cloud off", false, true, true, false, someone, "hi", "", L"", {false, false, false, false, false, false, off, off}},
      {"cloud off, message", false, false, false, false, someone, "hi", "", L"x",
       {false, false, false, false, false, false, off, L"x"}},
      {"composing", true, true, true, false, someone, "hi", "", L"",
       {true, false, false, false, false, false, composing, composing}},
      {"ready, automatic", true, true, false, false, someone, "hi", "", L"",
       {true, true, false, false, false, false, automatic, automatic}},
      {"ready, manual", true, false, false, false, someone, "hi", "", L"",
       {true, true, false, false, false, false, manual, manual}},
      {"pending", true, false, false, true, someone, "hi", "", kTranslating,
       {true, false, false, false, false, false, manual, kTranslating}},
      {"no source", true, false, false, false, Source{}, "hi", "", L"",
       {true, false, false, false, false, false, manual, manual}},
      {"no text", true, false, false, false, someone, "", "", L"",
       {true, false, false, false, false, false, manual, manual}},
      {"translated", true, false, false, false, someone, "hi", "Hello", kTranslationShown,
       {true, true, true, false, false, false, manual, kTranslationShown}},
      {"translated, cloud off", false, false, false, false, someone, "hi", "Hello", L"",
       {false, false, true, false, false, false, off, off}},
  };
  for (auto const& row : rows) {
    // A fresh App for each row, so no row's state carries into the next.
    App app(GetModuleHandleW(nullptr));
    app.cloudLearning = row.cloud;
    app.autoTranslate = row.automatic;
    app.round.composing = row.composing;
    app.translationPending = row.pending;
    app.round.source = row.source;
    app.round.text = row.text;
    app.round.translation = row.translation;
    app.roundMessage = row.message;
    // An open word panel whose source is not in the foreground is never live.
    app.definitionOpen = true;
    app.definitionWord = L"word";
    app.definitionSentence = L"A word.";
    app.definitionTicket = app.round.Ticket();
    // The same expected status is also checked through StateMessage, so both paths must agree.
    detail::ControlRecord const record = app.Controls();
    EXPECT_EQ(record, row.expected) << row.name;
    EXPECT_EQ(app.StateMessage(), row.expected.status) << row.name;
  }
}

// The queue of an App whose worker never started, so nothing is taken from it.
TEST(JobQueueTest, ANewPanelsJobRemovesTheOldPanelsWaitingJobs) {
  App app(GetModuleHandleW(nullptr));
  // Builds a job with only its kind and panel generation set; every other field is left default.
  auto const job = [](int32_t kind, uint64_t generation) {
    App::Job made;
    made.kind = kind;
    made.definitionGeneration = generation;
    return made;
  };
  app.Queue(job(App::Job::Translate, 0));
  app.Queue(job(App::Job::Lookup, 1));
  app.Queue(job(App::Job::Define, 1));
  app.Queue(job(App::Job::Lookup, 1));  // the same panel: kept
  ASSERT_EQ(app.jobs.size(), 4u);
  // A Translate job of generation 0 does not remove the one already waiting, so the queue grows to
  // five.
  app.Queue(job(App::Job::Translate, 0));  // removes nothing
  ASSERT_EQ(app.jobs.size(), 5u);
  // Queuing a generation-2 Define removes every waiting job of generation 1 (Lookup, Define,
  // Lookup), leaving Translate 0, Translate 0, Define 2.
  app.Queue(job(App::Job::Define, 2));
  std::vector<std::pair<int32_t, uint64_t>> kept;
  for (auto const& waiting : app.jobs) kept.emplace_back(waiting.kind, waiting.definitionGeneration);
  EXPECT_EQ(kept, (std::vector<std::pair<int32_t, uint64_t>>{
                      {App::Job::Translate, 0}, {App::Job::Translate, 0}, {App::Job::Define, 2}}));

  // Once workerStop is set, Queue adds nothing, so the two jobs below leave the size at 3.
  app.workerStop = true;
  app.Queue(job(App::Job::Translate, 0));
  app.Queue(job(App::Job::Lookup, 3));
  EXPECT_EQ(app.jobs.size(), 3u);
}

}  // namespace
}  // namespace wendrake::app
