#pragma once

// Which keys the input method takes and what they become: plain functions over a snapshot of the
// modifier keys, so that the tables can be tested without a keyboard.

#include <windows.h>

#include <cstdint>

namespace wendrake::ime {

// The modifier state of one key event, read once from the thread's keyboard state.
struct KeyInput {
  uint32_t vk = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool win = false;       // VK_LWIN or VK_RWIN
  bool capsLock = false;  // CapsLock toggled on
};

// Whether a key goes to Rime, as which X11 keysym, and whether the service commits the character
// itself when Rime neither takes the key nor shows anything.
struct KeyRoute {
  bool routed = false;
  int32_t code = 0;
  bool literal = false;
};

KeyRoute RouteKey(KeyInput key, bool composing, bool hasSentence);

// The US-layout character of a space, digit or punctuation key, or 0 (also when Ctrl, Alt or a
// Windows key is down).
char LiteralKey(KeyInput key);

namespace detail {

// The Rime key of a navigation key while composing (no Shift), or 0.
int32_t NavigationCode(uint32_t vk);

// A Shift press at `downTick` and its release at `now` make a tap: not backwards, at most 600 ms.
bool ShiftTapInTime(uint64_t now, uint64_t downTick);

// Whether a key may be typed into the tracked run as the character the layout gives it.
bool MixedAsciiKey(uint32_t vk, bool shift);

}  // namespace detail

}  // namespace wendrake::ime
