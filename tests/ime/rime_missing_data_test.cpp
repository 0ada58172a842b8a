// The shipped rime.dll in a folder without the
// shipped Rime data. librime 1.8.5 accepts the unknown schema, so the engine
// keeps a session; it must then take no key, so every key reaches the
// application.

#include <gtest/gtest.h>

#include <filesystem>

#include "ime/module.h"
#include "ime/rime_runtime.h"

namespace wendrake::ime {
namespace {

TEST(RimeEngineWithoutData, TakesNoKey)
{
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(ModuleDirectory()) / L"Resources" / L"rime"))
      << "this test must run from a folder without Resources\\rime";
  RimeEngine engine;
  ASSERT_TRUE(engine.runtime);
  ASSERT_TRUE(engine.runtime->initialized);
  for (int code : {int{'n'}, int{'i'}, int{','}, int{' '}, int{'1'}, 0xFF08, 0xFF0D}) {
    EngineView view;
    EXPECT_FALSE(engine.process(code, view)) << code;
    EXPECT_TRUE(view.commit.empty());
    EXPECT_TRUE(view.preedit.empty());
    EXPECT_TRUE(view.candidates.empty());
  }
  EngineRawInput raw;
  EXPECT_FALSE(engine.rawInput(raw));
  engine.clear();
}

}  // namespace
}  // namespace wendrake::ime
