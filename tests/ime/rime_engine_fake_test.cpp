// RimeRuntime and RimeEngine over a stand-in rime.dll, for the answers the
// real librime never gives: broken tables, odd menus, bad text, raw-input
// limits, and the setup/initialize/finalize counts.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "ime/handles.h"
#include "common/utf8.h"
#include "ime/module.h"
#include "ime/rime_runtime.h"
#include "ime/rime_runtime_detail.h"
#include "tests/support/failing_new.h"
#include "tests/support/fake_rime/fake_rime.h"

namespace wendrake::ime {
namespace {

FakeRimeScenario Defaults()
{
  FakeRimeScenario s{};
  s.nullOffset = -1;
  s.selectSchemaResult = 1;
  s.processResult = 1;
  return s;
}

template <typename F>
F Export(HMODULE module, const char* name)
{
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class FakeRime : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The same module the runtime loads, so its state is shared with ours.
    module.reset(LoadLibraryExW((ModuleDirectory() + L"\\rime.dll").c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    ASSERT_TRUE(module);
    set = Export<FakeRimeSetFunction>(module.get(), "fake_rime_set");
    counts = Export<FakeRimeCountsFunction>(module.get(), "fake_rime_counts");
    resetCounts = Export<FakeRimeResetCountsFunction>(module.get(), "fake_rime_reset_counts");
    finalizing = Export<FakeRimeFinalizingFunction>(module.get(), "fake_rime_finalizing");
    ASSERT_TRUE(set && counts && resetCounts && finalizing) << "not the stand-in rime.dll";
    Use(Defaults());
  }

  void Use(const FakeRimeScenario& scenario)
  {
    set(&scenario);
    resetCounts();
  }

  FakeRimeCounts Counts() const
  {
    FakeRimeCounts c{};
    counts(&c);
    return c;
  }

  ModuleHandle module;
  FakeRimeSetFunction set = nullptr;
  FakeRimeCountsFunction counts = nullptr;
  FakeRimeResetCountsFunction resetCounts = nullptr;
  FakeRimeFinalizingFunction finalizing = nullptr;
};

TEST_F(FakeRime, BrokenTableLeavesTheEngineWithoutSession)
{
  constexpr int kSelectSchema = static_cast<int>(offsetof(RimeApi, select_schema));
  struct Case {
    const char* name;
    int nullTable;
    int dataSize;
    int nullOffset;
  };
  const std::vector<Case> cases = {
      {"no table", 1, 0, -1},
      {"table ends before select_schema", 0, kSelectSchema - 4, -1},
      {"table ends inside select_schema", 0, kSelectSchema, -1},
      {"select_schema null", 0, 0, kSelectSchema},
      {"setup null", 0, 0, static_cast<int>(offsetof(RimeApi, setup))},
      {"initialize null", 0, 0, static_cast<int>(offsetof(RimeApi, initialize))},
      {"finalize null", 0, 0, static_cast<int>(offsetof(RimeApi, finalize))},
      {"create_session null", 0, 0, static_cast<int>(offsetof(RimeApi, create_session))},
      {"destroy_session null", 0, 0, static_cast<int>(offsetof(RimeApi, destroy_session))},
      {"process_key null", 0, 0, static_cast<int>(offsetof(RimeApi, process_key))},
      {"get_context null", 0, 0, static_cast<int>(offsetof(RimeApi, get_context))},
      {"free_context null", 0, 0, static_cast<int>(offsetof(RimeApi, free_context))},
      {"get_commit null", 0, 0, static_cast<int>(offsetof(RimeApi, get_commit))},
      {"free_commit null", 0, 0, static_cast<int>(offsetof(RimeApi, free_commit))},
      {"clear_composition null", 0, 0, static_cast<int>(offsetof(RimeApi, clear_composition))},
      {"set_option null", 0, 0, static_cast<int>(offsetof(RimeApi, set_option))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRimeScenario s = Defaults();
    s.nullTable = c.nullTable;
    s.dataSize = c.dataSize;
    s.nullOffset = c.nullOffset;
    s.commit = "x";
    s.input = "ni";
    s.caret = 2;
    Use(s);
    {
      RimeEngine engine;
      EXPECT_EQ(engine.session, 0u);
      ASSERT_TRUE(engine.runtime);
      EXPECT_FALSE(engine.runtime->initialized);
      EngineView view;
      view.commit = "stale";
      view.lastPage = false;
      EXPECT_FALSE(engine.process('n', view));
      EXPECT_TRUE(view.commit.empty());
      EXPECT_TRUE(view.lastPage);
      EngineRawInput raw{"stale", 5};
      EXPECT_FALSE(engine.rawInput(raw));
      EXPECT_TRUE(raw.input.empty());
      EXPECT_EQ(raw.caret, 0u);
      engine.clear();
    }
    const FakeRimeCounts n = Counts();
    EXPECT_EQ(n.setup + n.initialize + n.finalize + n.createSession + n.processKey + n.clearComposition +
                  n.getCommit,
              0);
  }
}

TEST_F(FakeRime, TableEndingRightAfterSelectSchemaIsEnough)
{
  FakeRimeScenario s = Defaults();
  s.dataSize = static_cast<int>(offsetof(RimeApi, select_schema) + sizeof(void*) - sizeof(int));
  s.input = "ni";
  s.caret = 2;
  Use(s);
  RimeEngine engine;
  EXPECT_NE(engine.session, 0u);
  EngineView view;
  EXPECT_TRUE(engine.process('n', view));
  // get_input lies beyond this table.
  EngineRawInput raw;
  EXPECT_FALSE(engine.rawInput(raw));
}

TEST_F(FakeRime, SetupOncePerProcessInitializeAndFinalizePerRuntime)
{
  {
    RimeEngine a;
    RimeEngine b;
    ASSERT_NE(a.session, 0u);
    ASSERT_NE(b.session, 0u);
    EXPECT_EQ(a.runtime, b.runtime);
    EXPECT_TRUE(a.runtime->initialized);
    const FakeRimeCounts n = Counts();
    EXPECT_EQ(n.initialize, 1);
    EXPECT_EQ(n.createSession, 2);
    EXPECT_EQ(n.selectSchema, 2);
    EXPECT_EQ(n.setOption, 4);
    EXPECT_EQ(n.finalize, 0);
  }
  FakeRimeCounts n = Counts();
  EXPECT_EQ(n.destroySession, 2);
  EXPECT_EQ(n.finalize, 1);
  {
    RimeEngine c;
    EXPECT_NE(c.session, 0u);
  }
  n = Counts();
  EXPECT_EQ(n.setupEver, 1);
  EXPECT_EQ(n.initialize, 2);
  EXPECT_EQ(n.finalize, 2);
  EXPECT_EQ(n.overlaps, 0);

  // The traits of every initialize.
  const std::string shared = Utf8(ModuleDirectory()) + "\\Resources\\rime";
  EXPECT_EQ(n.traitsDataSize, 92);
  EXPECT_EQ(std::string(n.sharedDir), shared);
  EXPECT_EQ(std::string(n.prebuiltDir), shared + "/build");
  const std::string user = n.userDir;
  const std::string suffix = "\\Wendrake\\Rime";
  ASSERT_GT(user.size(), suffix.size());
  EXPECT_EQ(user.substr(user.size() - suffix.size()), suffix);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(Wide(user))));
  EXPECT_EQ(std::string(n.distributionVersion), kVersion);
  EXPECT_EQ(std::string(n.appName), "rime.wendrake");
  EXPECT_EQ(n.minLogLevel, 3);
}

TEST_F(FakeRime, NewEngineWaitsForTheLastEngineTearingDown)
{
  FakeRimeScenario s = Defaults();
  s.finalizeDelayMs = 300;
  Use(s);
  auto first = std::make_unique<RimeEngine>();
  ASSERT_NE(first->session, 0u);
  std::thread teardown([&first] { first.reset(); });
  while (!finalizing()) Sleep(1);
  // The old runtime is finalizing right now: this engine must not start a
  // second one beside it.
  RimeEngine second;
  teardown.join();
  EXPECT_NE(second.session, 0u);
  const FakeRimeCounts n = Counts();
  EXPECT_EQ(n.initialize, 2);
  EXPECT_EQ(n.finalize, 1);
  EXPECT_EQ(n.overlaps, 0);
}

TEST_F(FakeRime, RefusedSchemaDestroysTheSession)
{
  FakeRimeScenario s = Defaults();
  s.selectSchemaResult = 0;
  Use(s);
  {
    RimeEngine engine;
    EXPECT_EQ(engine.session, 0u);
    EngineView view;
    EXPECT_FALSE(engine.process('n', view));
  }
  const FakeRimeCounts n = Counts();
  EXPECT_EQ(n.createSession, 1);
  EXPECT_EQ(n.destroySession, 1);
  EXPECT_EQ(n.setOption, 0);
  EXPECT_EQ(n.processKey, 0);
}

TEST_F(FakeRime, ProcessBuildsTheView)
{
  static const std::string longest(65535, 'a');
  static const std::string tooLong(65536, 'a');
  struct Case {
    const char* name;
    int processed;
    const char* commit;
    int numCandidates;
    std::vector<const char*> texts;
    bool result;
    std::string expectCommit;
    std::vector<std::string> expectCandidates;
  };
  const std::vector<Case> cases = {
      {"consumed", 1, nullptr, 2, {"你", "尼"}, true, "", {"你", "尼"}},
      {"not consumed, committed", 0, "好", 0, {}, true, "好", {}},
      {"not consumed, nothing", 0, nullptr, 0, {}, false, "", {}},
      {"seven candidates", 1, nullptr, 7, {}, true, "", {"c0", "c1", "c2", "c3", "c4"}},
      {"one candidate", 1, nullptr, 1, {}, true, "", {"c0"}},
      {"a hundred candidates", 1, nullptr, 100, {}, true, "", {"c0", "c1", "c2", "c3", "c4"}},
      {"101 candidates", 1, nullptr, 101, {}, true, "", {}},
      {"120 candidates", 1, nullptr, 120, {}, true, "", {}},
      {"negative count", 1, nullptr, -1, {}, true, "", {}},
      {"invalid candidate", 1, nullptr, 3, {"你", "\xC0\x80", "尼"}, true, "", {"你", "", "尼"}},
      {"invalid commit", 0, "\xED\xA0\x80", 0, {}, false, "", {}},
      {"longest commit", 0, longest.c_str(), 0, {}, true, longest, {}},
      {"commit without NUL in 65536 bytes", 0, tooLong.c_str(), 0, {}, false, "", {}},
  };
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRimeScenario s = Defaults();
    s.processResult = c.processed;
    s.commit = c.commit;
    s.preedit = "ni";
    s.numCandidates = c.numCandidates;
    for (size_t i = 0; i < c.texts.size(); ++i) s.candidates[i] = c.texts[i];
    Use(s);
    EngineView view;
    view.candidates = {"stale"};
    view.page = 9;
    EXPECT_EQ(engine.process('n', view), c.result);
    EXPECT_EQ(view.commit, c.expectCommit);
    EXPECT_EQ(view.preedit, "ni");
    EXPECT_EQ(view.candidates, c.expectCandidates);
    EXPECT_EQ(view.highlighted, 1);
    EXPECT_EQ(view.page, 2);
    EXPECT_FALSE(view.lastPage);
    const FakeRimeCounts n = Counts();
    EXPECT_EQ(n.lastMask, 0);
    EXPECT_EQ(n.freeCommit, c.commit ? 1 : 0);
    EXPECT_EQ(n.freeContext, 1);
  }
}

TEST_F(FakeRime, ProcessHandsTheResultsBackWhenCopyingThemRunsOutOfMemory)
{
  // Texts too long for a string's inline buffer, so that every copy allocates.
  FakeRimeScenario s = Defaults();
  s.commit = "你好你好你好你好";
  s.preedit = "nihaonihaonihaonihao";
  s.numCandidates = 5;
  for (int i = 0; i < 5; ++i) s.candidates[i] = "你好你好你好你好";
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  // Fail the first allocation, then the second, and so on until a key gets through.
  int failedInCommit = 0;
  int failedInContext = 0;
  bool completed = false;
  for (int allowed = 0; allowed < 100 && !completed; ++allowed) {
    SCOPED_TRACE(allowed);
    Use(s);
    EngineView view;
    bool refused = false;
    try {
      wendrake::testing::FailingNew failing(allowed);
      engine.process('n', view);
      refused = failing.refused();
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    completed = !refused;
    const FakeRimeCounts n = Counts();
    EXPECT_EQ(n.freeCommit, n.getCommit);
    EXPECT_EQ(n.freeContext, n.getContext);
    if (refused) ++(n.getContext == 0 ? failedInCommit : failedInContext);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(failedInCommit, 1);
  EXPECT_GE(failedInContext, 6);  // the preedit and each of the five candidates
}

TEST_F(FakeRime, RawInputLimits)
{
  static const std::string full(4096, 'a');
  static const std::string over(4097, 'a');
  struct Case {
    const char* name;
    const char* input;
    size_t caret;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"caret at end", "nihao", 5, true},
      {"caret inside", "nihao", 3, false},
      {"caret beyond", "nihao", 6, false},
      {"with a space", "ni hao", 6, true},
      {"4096 characters", full.c_str(), 4096, true},
      {"4097 characters", over.c_str(), 4097, false},
      {"empty", "", 0, false},
      {"null", nullptr, 0, false},
      {"control character", "ni\x01", 3, false},
      {"DEL", "ni\x7F", 3, false},
      {"non-ASCII", "ni\xE4\xBD\xA0", 5, false},
  };
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRimeScenario s = Defaults();
    s.input = c.input;
    s.caret = c.caret;
    Use(s);
    EngineRawInput raw{"stale", 1};
    EXPECT_EQ(engine.rawInput(raw), c.accepted);
    EXPECT_EQ(raw.input, c.accepted ? std::string(c.input) : std::string());
    EXPECT_EQ(raw.caret, c.accepted ? c.caret : 0u);
  }
}

TEST_F(FakeRime, RawInputNeedsBothEntries)
{
  for (size_t offset : {offsetof(RimeApi, get_input), offsetof(RimeApi, get_caret_pos)}) {
    SCOPED_TRACE(offset);
    FakeRimeScenario s = Defaults();
    s.nullOffset = static_cast<int>(offset);
    s.input = "ni";
    s.caret = 2;
    Use(s);
    RimeEngine engine;
    ASSERT_NE(engine.session, 0u);
    EngineRawInput raw;
    EXPECT_FALSE(engine.rawInput(raw));
  }
}

TEST_F(FakeRime, ClearThrowsAwayAPendingCommit)
{
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  for (const char* pending : {"你好", static_cast<const char*>(nullptr)}) {
    FakeRimeScenario s = Defaults();
    s.commit = pending;
    Use(s);
    engine.clear();
    const FakeRimeCounts n = Counts();
    EXPECT_EQ(n.clearComposition, 1);
    EXPECT_EQ(n.getCommit, 1);
    EXPECT_EQ(n.freeCommit, pending ? 1 : 0);
  }
}

TEST(RimeText, StrictUtf8)
{
  struct Case {
    const char* name;
    const char* text;
    bool valid;
  };
  // The shared decoder's own suite runs every strict UTF-8 case; one row shows this copy uses it.
  const std::vector<Case> cases = {
      {"Han", "你好", true},
      {"surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Text(c.text), c.valid ? std::string(c.text) : std::string());
  }
  EXPECT_EQ(detail::Text(nullptr), "");
}

}  // namespace
}  // namespace wendrake::ime
