#include "ime/key_routing.h"

namespace wendrake::ime {

namespace {

constexpr uint64_t kShiftTapMs = 600;

bool IsLetter(uint32_t vk) { return vk >= 'A' && vk <= 'Z'; }

}  // namespace

namespace detail {

int32_t NavigationCode(uint32_t vk) {
  switch (vk) {
    case VK_BACK: return 0xFF08;
    case VK_RETURN: return 0xFF0D;
    case VK_ESCAPE: return 0xFF1B;
    case VK_SPACE: return 0x20;
    case VK_PRIOR: return 0xFF55;
    case VK_NEXT: return 0xFF56;
    case VK_LEFT: return 0xFF51;
    case VK_UP: return 0xFF52;
    case VK_RIGHT: return 0xFF53;
    case VK_DOWN: return 0xFF54;
    default: return 0;  // Tab, Home, End, the modifiers and the IME keys among them
  }
}

bool ShiftTapInTime(uint64_t now, uint64_t downTick) { return now >= downTick && now - downTick <= kShiftTapMs; }

bool MixedAsciiKey(uint32_t vk, bool shift) {
  if (vk == VK_SPACE) return !shift;
  if (vk >= '0' && vk <= '9') return true;
  if (IsLetter(vk)) return true;
  if (vk >= VK_NUMPAD0 && vk <= VK_DIVIDE) return true;
  if (vk >= VK_OEM_1 && vk <= VK_OEM_2) return true;
  if (vk >= VK_OEM_4 && vk <= VK_OEM_7) return true;
  return vk == VK_OEM_102;  // the backquote key (VK_OEM_3) is left to the application
}

}  // namespace detail

char LiteralKey(KeyInput key) {
  if (key.ctrl || key.alt || key.win) return 0;
  uint32_t const vk = key.vk;
  if (vk == VK_SPACE) return key.shift ? 0 : ' ';
  if (vk >= '0' && vk <= '9') return key.shift ? ")!@#$%^&*("[vk - '0'] : static_cast<char>(vk);
  struct Pair {
    uint32_t vk;
    char plain;
    char shifted;
  };
  static constexpr Pair kPunctuation[] = {
      {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'}, {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'},
      {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},    {VK_OEM_4, '[', '{'},     {VK_OEM_5, '\\', '|'},
      {VK_OEM_6, ']', '}'},      {VK_OEM_7, '\'', '"'},
  };
  for (Pair const& pair : kPunctuation) {
    if (pair.vk == vk) return key.shift ? pair.shifted : pair.plain;
  }
  return 0;
}

KeyRoute RouteKey(KeyInput key, bool composing, bool hasSentence) {
  if (key.ctrl || key.alt || key.win) return {};
  if (IsLetter(key.vk)) {
    auto const letter = static_cast<int32_t>(key.shift ? key.vk : key.vk - 'A' + 'a');
    return {true, letter, false};
  }
  char const c = LiteralKey(key);
  if (composing) {
    if (c) return {true, static_cast<unsigned char>(c), false};
    if (key.shift) return {};
    int32_t const code = detail::NavigationCode(key.vk);
    return code ? KeyRoute{true, code, false} : KeyRoute{};
  }
  // After a commit, space, digits and punctuation join the tracked run.
  if (hasSentence && c) return {true, static_cast<unsigned char>(c), true};
  return {};
}

}  // namespace wendrake::ime
