// The text service through the in-memory TSF host over the stand-in rime.dll, for what the real
// librime does not give: a preedit at and past the 4096 UTF-16 units a composition may hold.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "ime/handles.h"
#include "ime/module.h"
#include "ime/text_service.h"
#include "tests/support/fake_rime/fake_rime.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::test::TsfHost;

TEST(PreeditLimit, APreeditPastTheLimitEndsTheCompositionWithTheLettersTyped) {
  // The same module the runtime loads, so that the scenario set here is the one it answers with.
  wendrake::ime::ModuleHandle module(LoadLibraryExW((wendrake::ime::ModuleDirectory() + L"\\rime.dll").c_str(),
                                                    nullptr,
                                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  ASSERT_TRUE(module);
  auto const set = reinterpret_cast<FakeRimeSetFunction>(reinterpret_cast<void*>(GetProcAddress(module.get(), "fake_rime_set")));
  ASSERT_TRUE(set) << "not the stand-in rime.dll";

  // 4096 units: "ni hao" and 4090 letters, typed as "nihao" and the same letters.
  std::string const letters(4090, 'a');
  std::string const atLimit = "ni hao" + letters;
  std::string const typed = "nihao" + letters;
  std::string const pastLimit = atLimit + "a";
  FakeRimeScenario scenario{};
  scenario.nullOffset = -1;
  scenario.selectSchemaResult = 1;
  scenario.processResult = 1;
  scenario.preedit = atLimit.c_str();
  scenario.numCandidates = 1;
  scenario.candidates[0] = "你好";
  scenario.input = typed.c_str();
  scenario.caret = typed.size();
  set(&scenario);

  {
    TsfHost host;
    ASSERT_EQ(host.activate(), S_OK);
    ASSERT_TRUE(host.service()->EngineUsable());
    EXPECT_TRUE(host.keyDown('A'));
    host.keyUp('A');
    std::wstring const& document = host.context()->document->text;
    EXPECT_EQ(document, wendrake::ime::Wide(atLimit)) << "4096 units are written";
    ASSERT_TRUE(host.service()->composition);

    scenario.preedit = pastLimit.c_str();
    set(&scenario);
    EXPECT_FALSE(host.keyDown('A')) << "the application types the key";
    host.keyUp('A');
    EXPECT_FALSE(host.service()->composition);
    EXPECT_TRUE(host.context()->compositions().empty());
    EXPECT_TRUE(host.service()->compositionText.empty());
    EXPECT_EQ(document, wendrake::ime::Wide(typed) + L"a");
    host.release();
  }
  EXPECT_EQ(wendrake::ime::g_objects.load(), 0);
}

}  // namespace
