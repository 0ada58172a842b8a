#pragma once

// What typing_app.exe and the tests that start it both know: the option of its typist mode and the
// sentences a typist types.

#include <cwchar>
#include <string>

namespace wendrake::testing::system {

// typing_app.exe --typist <digit> <sentences> <token mutex name> [translate every n] [hold ms]
inline constexpr wchar_t kTypistMode[] = L"--typist";

// Sentence `k` of the typist with `digit`, as the card shows it: 你好 and the five digits <digit><k as
// four digits>.
inline std::wstring TypistSentence(int digit, int k) {
  wchar_t digits[16];
  std::swprintf(digits, 16, L"%d%04d", digit, k);
  return std::wstring(L"你好") + digits;
}

}  // namespace wendrake::testing::system
