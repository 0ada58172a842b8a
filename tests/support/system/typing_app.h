#pragma once

// What typing_app.exe and the tests that start it both know: the option of its typist mode, the
// sentences a typist types and how a typed sentence is waited for on the learning card.

#include <chrono>
#include <cwchar>
#include <string>

#include "tests/support/gui.h"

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

// A letter and BackSpace at the end of a tracked run: the letter opens a composition, BackSpace ends it
// with nothing written, and the key's last packet carries the run's sentence again.
inline constexpr char kSendAgainKeys[] = "a\b";
inline constexpr int kSendAgainTimes = 3;

struct CardWait {
  bool reached = false;
  int sentAgain = 0;  // how often the sentence was sent again
  std::wstring seen;  // what the card showed last
};

// Waits until `reached(card())` after typing that ends in the tracked run `sentence`. The input
// method's channel gives a packet up when the companion's pipe stays busy past its short wait, as it
// may on a loaded machine; the card then keeps what an earlier packet of the same typing carried, a
// beginning of `sentence`. Only then the sentence is sent again with `type(kSendAgainKeys)`, at most
// kSendAgainTimes times, and the card is checked again: a companion that takes no packets still fails.
template <class Type, class Card, class Reached>
CardWait WaitForCard(std::wstring const& sentence, Type const& type, Card const& card, Reached const& reached) {
  CardWait wait;
  while (true) {
    wait.reached = PumpUntil([&] { return reached(wait.seen = card()); }, std::chrono::seconds(10));
    bool const earlier = wait.seen.size() < sentence.size() && sentence.compare(0, wait.seen.size(), wait.seen) == 0;
    if (wait.reached || !earlier || wait.sentAgain == kSendAgainTimes) return wait;
    type(kSendAgainKeys);
    ++wait.sentAgain;
  }
}

}  // namespace wendrake::testing::system
