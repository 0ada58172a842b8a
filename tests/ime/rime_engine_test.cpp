// RimeEngine against the shipped rime.dll with the shipped quivelin_pinyin
// data.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ime/rime_runtime.h"

namespace wendrake::ime {
namespace {

constexpr int kBackSpace = 0xFF08;
constexpr int kEscape = 0xFF1B;

// Types the letters one by one; the view of the last key.
EngineView Type(RimeEngine& engine, const std::string& keys)
{
  EngineView view;
  for (char c : keys) EXPECT_TRUE(engine.process(static_cast<unsigned char>(c), view)) << c;
  return view;
}

TEST(RimeEngine, NihaoOffersNihaoFirstAndSpaceCommitsIt)
{
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  EngineView view = Type(engine, "nihao");
  EXPECT_EQ(view.preedit, "ni hao");
  EXPECT_TRUE(view.commit.empty());
  ASSERT_FALSE(view.candidates.empty());
  EXPECT_LE(view.candidates.size(), 5u);
  EXPECT_EQ(view.candidates[0], "你好");
  EXPECT_EQ(view.page, 0);
  EXPECT_EQ(view.highlighted, 0);

  EngineRawInput raw;
  ASSERT_TRUE(engine.rawInput(raw));
  EXPECT_EQ(raw.input, "nihao");
  EXPECT_EQ(raw.caret, 5u);

  EXPECT_TRUE(engine.process(' ', view));
  EXPECT_EQ(view.commit, "你好");
  EXPECT_TRUE(view.preedit.empty());
  EXPECT_TRUE(view.candidates.empty());
  EXPECT_FALSE(engine.rawInput(raw));
}

// The dictionary is traditional; OpenCC's filter must turn every candidate simplified.
TEST(RimeEngine, CandidatesAreSimplified)
{
  struct Case {
    const char* keys;
    const char* first;
    const char* traditional;  // must not be offered
  };
  const Case cases[] = {
      {"zhongguo", "中国", "中國"},
      {"xuexi", "学习", "學習"},
      {"dianhua", "电话", "電話"},
      {"guojia", "国家", "國家"},
      {"lai", "来", "來"},
  };
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const EngineView view = Type(engine, c.keys);
    ASSERT_FALSE(view.candidates.empty());
    EXPECT_EQ(view.candidates[0], c.first);
    for (const std::string& candidate : view.candidates) EXPECT_NE(candidate, c.traditional);
    EngineView cleared;
    EXPECT_TRUE(engine.process(kEscape, cleared));
  }
}

TEST(RimeEngine, PunctuationAfterPinyinCommitsTextAndChinesePunctuation)
{
  struct Case {
    int key;
    const char* commit;
  };
  for (const Case& c : {Case{',', "你好，"}, Case{'.', "你好。"}}) {
    SCOPED_TRACE(c.commit);
    RimeEngine engine;
    ASSERT_NE(engine.session, 0u);
    Type(engine, "nihao");
    EngineView view;
    EXPECT_TRUE(engine.process(c.key, view));
    EXPECT_EQ(view.commit, c.commit);
    EXPECT_TRUE(view.preedit.empty());
  }
}

TEST(RimeEngine, BackspaceEditsAndEscapeOrClearEmptiesTheComposition)
{
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  Type(engine, "nihao");
  EngineView view;
  EXPECT_TRUE(engine.process(kBackSpace, view));
  EXPECT_EQ(view.preedit, "ni ha");
  EXPECT_TRUE(view.commit.empty());
  EngineRawInput raw;
  ASSERT_TRUE(engine.rawInput(raw));
  EXPECT_EQ(raw.input, "niha");

  EXPECT_TRUE(engine.process(kEscape, view));
  EXPECT_TRUE(view.preedit.empty());
  EXPECT_TRUE(view.candidates.empty());
  EXPECT_TRUE(view.commit.empty());
  EXPECT_FALSE(engine.rawInput(raw));

  Type(engine, "zhongwen");
  engine.clear();
  EXPECT_FALSE(engine.rawInput(raw));
  // Nothing is left to commit: a comma now is punctuation alone.
  EXPECT_TRUE(engine.process(',', view));
  EXPECT_EQ(view.commit, "，");
}

TEST(RimeEngine, EqualAndMinusTurnThePage)
{
  RimeEngine engine;
  ASSERT_NE(engine.session, 0u);
  const EngineView first = Type(engine, "ni");
  ASSERT_EQ(first.candidates.size(), 5u);
  EXPECT_FALSE(first.lastPage);
  EngineView view;
  EXPECT_TRUE(engine.process('=', view));
  EXPECT_EQ(view.page, 1);
  EXPECT_EQ(view.preedit, "ni");
  ASSERT_FALSE(view.candidates.empty());
  EXPECT_NE(view.candidates, first.candidates);
  EXPECT_TRUE(engine.process('-', view));
  EXPECT_EQ(view.page, 0);
  EXPECT_EQ(view.candidates, first.candidates);
}

TEST(RimeEngine, EnginesShareOneRuntimeAndARebuiltRuntimeWorks)
{
  {
    RimeEngine a;
    RimeEngine b;
    ASSERT_NE(a.session, 0u);
    ASSERT_NE(b.session, 0u);
    EXPECT_NE(a.session, b.session);
    EXPECT_EQ(a.runtime, b.runtime);
    // Sessions are separate compositions.
    EngineView view;
    Type(a, "ni");
    EXPECT_TRUE(b.process('h', view));
    EXPECT_EQ(view.preedit, "h");
  }
  // The last engine took librime down; a new one starts it again without a
  // second setup (which would abort this process).
  RimeEngine c;
  ASSERT_NE(c.session, 0u);
  ASSERT_TRUE(c.runtime);
  EXPECT_TRUE(c.runtime->initialized);
  EngineView view = Type(c, "nihao");
  ASSERT_FALSE(view.candidates.empty());
  EXPECT_EQ(view.candidates[0], "你好");
}

TEST(RimeEngine, EnginesComingAndGoingOnThreadsKeepWorking)
{
  // Engines made while another thread's last engine tears the runtime down
  // must wait for it, not start librime a second time beside it.
  constexpr int kThreads = 3;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int round = 0; round < kRounds; ++round) {
        RimeEngine engine;
        EngineView view;
        if (!engine.session || !engine.process('n', view) || view.preedit != "n") ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace wendrake::ime
