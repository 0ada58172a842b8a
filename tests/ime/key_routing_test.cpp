// The key tables: which keys go to Rime and as what, the US-layout literals, and the Shift-tap window.
#include "ime/key_routing.h"

#include <gtest/gtest.h>

namespace wendrake::ime {
namespace {

KeyInput Key(uint32_t vk, bool shift = false) {
  KeyInput key;
  key.vk = vk;
  key.shift = shift;
  return key;
}

TEST(LiteralKey, GivesTheUsLayoutCharacterOfSpaceDigitsAndPunctuation) {
  struct Case {
    uint32_t vk;
    char plain;
    char shifted;
  };
  Case const cases[] = {
      {VK_SPACE, ' ', 0},         {'0', '0', ')'},           {'1', '1', '!'},          {'2', '2', '@'},
      {'5', '5', '%'},            {'9', '9', '('},           {VK_OEM_1, ';', ':'},     {VK_OEM_PLUS, '=', '+'},
      {VK_OEM_COMMA, ',', '<'},   {VK_OEM_MINUS, '-', '_'},  {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
      {VK_OEM_4, '[', '{'},       {VK_OEM_5, '\\', '|'},     {VK_OEM_6, ']', '}'},     {VK_OEM_7, '\'', '"'},
      {VK_OEM_3, 0, 0},           {'A', 0, 0},               {VK_TAB, 0, 0},           {VK_NUMPAD1, 0, 0},
      {VK_OEM_102, 0, 0},         {VK_RETURN, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(LiteralKey(Key(c.vk)), c.plain);
    EXPECT_EQ(LiteralKey(Key(c.vk, true)), c.shifted);
  }
  for (auto modifier : {&KeyInput::ctrl, &KeyInput::alt, &KeyInput::win}) {
    KeyInput key = Key('1');
    key.*modifier = true;
    EXPECT_EQ(LiteralKey(key), 0);
  }
}

TEST(RouteKey, LettersAlwaysNavigationWhileComposingLiteralsAfterACommit) {
  struct Case {
    char const* name;
    KeyInput key;
    bool composing;
    bool hasSentence;
    KeyRoute route;
  };
  KeyInput ctrlC = Key('C');
  ctrlC.ctrl = true;
  KeyInput altA = Key('A');
  altA.alt = true;
  KeyInput winSpace = Key(VK_SPACE);
  winSpace.win = true;
  Case const cases[] = {
      {"a letter", Key('N'), false, false, {true, 'n', false}},
      {"a letter with Shift", Key('N', true), false, false, {true, 'N', false}},
      {"a letter while composing", Key('Z'), true, true, {true, 'z', false}},
      {"Ctrl+C while composing", ctrlC, true, false, {}},
      {"Alt+A", altA, false, false, {}},
      {"Win+Space while composing", winSpace, true, false, {}},
      {"a digit, nothing tracked", Key('1'), false, false, {}},
      {"space, nothing tracked", Key(VK_SPACE), false, false, {}},
      {"a digit after a commit", Key('1'), false, true, {true, '1', true}},
      {"Shift+1 after a commit", Key('1', true), false, true, {true, '!', true}},
      {"space after a commit", Key(VK_SPACE), false, true, {true, ' ', true}},
      {"BackSpace after a commit", Key(VK_BACK), false, true, {}},
      {"a digit while composing", Key('1'), true, false, {true, '1', false}},
      {"Shift+1 while composing", Key('1', true), true, false, {true, '!', false}},
      {"comma while composing", Key(VK_OEM_COMMA), true, false, {true, ',', false}},
      {"space while composing", Key(VK_SPACE), true, false, {true, ' ', false}},
      {"BackSpace while composing", Key(VK_BACK), true, false, {true, 0xFF08, false}},
      {"Return while composing", Key(VK_RETURN), true, false, {true, 0xFF0D, false}},
      {"Escape while composing", Key(VK_ESCAPE), true, false, {true, 0xFF1B, false}},
      {"Page Up while composing", Key(VK_PRIOR), true, false, {true, 0xFF55, false}},
      {"Page Down while composing", Key(VK_NEXT), true, false, {true, 0xFF56, false}},
      {"Left while composing", Key(VK_LEFT), true, false, {true, 0xFF51, false}},
      {"Up while composing", Key(VK_UP), true, false, {true, 0xFF52, false}},
      {"Right while composing", Key(VK_RIGHT), true, false, {true, 0xFF53, false}},
      {"Down while composing", Key(VK_DOWN), true, false, {true, 0xFF54, false}},
      {"Shift+Down while composing", Key(VK_DOWN, true), true, false, {}},
      {"Shift+Space while composing", Key(VK_SPACE, true), true, false, {}},
      {"Tab while composing", Key(VK_TAB), true, false, {}},
      {"Home while composing", Key(VK_HOME), true, false, {}},
      {"End while composing", Key(VK_END), true, false, {}},
      {"Delete while composing", Key(VK_DELETE), true, false, {}},
      {"CapsLock while composing", Key(VK_CAPITAL), true, false, {}},
      {"the backquote while composing", Key(VK_OEM_3), true, false, {}},
      {"F1 while composing", Key(VK_F1), true, false, {}},
      {"Return after a commit", Key(VK_RETURN), false, true, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRoute const route = RouteKey(c.key, c.composing, c.hasSentence);
    EXPECT_EQ(route.routed, c.route.routed);
    EXPECT_EQ(route.code, c.route.code);
    EXPECT_EQ(route.literal, c.route.literal);
  }
}

TEST(RouteKey, NavigationTableCoversOnlyItsTenKeys) {
  int routed = 0;
  for (uint32_t vk = 0x08; vk <= 0x28; ++vk) {
    if (detail::NavigationCode(vk) != 0) ++routed;
  }
  EXPECT_EQ(routed, 10);
}

TEST(ShiftTap, CountsUpTo600MillisecondsAndNeverBackwards) {
  EXPECT_TRUE(detail::ShiftTapInTime(1000, 1000));
  EXPECT_TRUE(detail::ShiftTapInTime(1600, 1000));
  EXPECT_FALSE(detail::ShiftTapInTime(1601, 1000));
  EXPECT_FALSE(detail::ShiftTapInTime(999, 1000));
}

TEST(MixedAscii, KeysThatMayJoinTheRun) {
  for (uint32_t vk : {uint32_t{'0'}, uint32_t{'9'}, uint32_t{'A'}, uint32_t{'Z'}, uint32_t{VK_NUMPAD0},
                      uint32_t{VK_DIVIDE}, uint32_t{VK_OEM_1}, uint32_t{VK_OEM_2}, uint32_t{VK_OEM_4},
                      uint32_t{VK_OEM_7}, uint32_t{VK_OEM_102}}) {
    EXPECT_TRUE(detail::MixedAsciiKey(vk, false)) << vk;
    EXPECT_TRUE(detail::MixedAsciiKey(vk, true)) << vk;
  }
  EXPECT_TRUE(detail::MixedAsciiKey(VK_SPACE, false));
  EXPECT_FALSE(detail::MixedAsciiKey(VK_SPACE, true));
  for (uint32_t vk : {uint32_t{VK_OEM_3}, uint32_t{VK_TAB}, uint32_t{VK_RETURN}, uint32_t{VK_OEM_8}, uint32_t{'@'}}) {
    EXPECT_FALSE(detail::MixedAsciiKey(vk, false)) << vk;
  }
}

}  // namespace
}  // namespace wendrake::ime
