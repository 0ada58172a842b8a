// Measures the glossary reader on the shipped glossary: opening with validation, lookup of every
// headword, lookupDisplay over typed sentences, and the index's memory.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ime/dictionary.h"

namespace {

using wendrake::ime::Dictionary;

double Now() {
  // The frequency is read once, on the first call, and kept.
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The index is floor(fraction × n), clamped to n − 1; with 1000 calls, 0.99 picks index 990.
double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

std::wstring DefaultPath() {
  std::wstring path(32768, L'\0');
  DWORD const length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The buffer holds 32768 characters and is cut down to the length that was returned.
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/")) + L"\\Resources\\cedict.tsv";
}

// Headwords made only of CJK ideographs (three-byte UTF-8 sequences starting E4..E9).
bool Ideographic(std::string const& word) {
  // Only lengths that are a multiple of three can pass.
  if (word.empty() || word.size() % 3 != 0) return false;
  for (size_t i = 0; i < word.size(); i += 3) {
    unsigned char const lead = static_cast<unsigned char>(word[i]);
    if (lead < 0xE4 || lead > 0xE9) return false;
  }
  return true;
}

// Deterministic sentences as a user types them: glossary words of one to four characters run
// together, now and then a comma, at most 32 characters.
std::vector<std::string> Sentences(std::vector<std::string> const& words, size_t count) {
  std::vector<std::string const*> pool;
  for (std::string const& w : words) {
    // At most 12 bytes means at most four characters.
    if (Ideographic(w) && w.size() <= 12) pool.push_back(&w);
  }
  uint64_t state = 0x2545F4914F6CDD1DULL;
  // An xorshift step from a fixed seed, so the sentences are the same on every run.
  auto const next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> sentences;
  while (sentences.size() < count) {
    std::string sentence;
    // Each sentence tries 2 to 7 pieces.
    size_t const pieces = 2 + next() % 6;
    for (size_t i = 0; i < pieces; ++i) {
      std::string const& word = *pool[next() % pool.size()];
      // About one piece in five is followed by a full-width comma.
      std::string const comma = next() % 5 == 0 ? "，" : "";
      // Dividing bytes by 3 counts characters; for example, 90 bytes plus a 12-byte word gives 34,
      // which is more than 32, so the sentence stops.
      if ((sentence.size() + word.size() + comma.size()) / 3 > 32) break;
      sentence += word;
      sentence += comma;
    }
    if (!sentence.empty()) sentences.push_back(sentence);
  }
  return sentences;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // An optional first argument replaces the default path.
  std::wstring const path = argc > 1 ? argv[1] : DefaultPath();

  std::vector<double> opens;
  for (int i = 0; i < 20; ++i) {
    double const start = Now();
    // Each open builds a new Dictionary, so the time covers the constructor and its validation.
    Dictionary const dictionary(path);
    opens.push_back(Now() - start);
    // An empty first line is taken to mean the glossary failed to open.
    if (dictionary.line(0).empty()) {
      std::printf("the glossary does not open\n");
      return 1;
    }
  }

  Dictionary const dictionary(path);
  std::vector<std::string> words;
  // Lines are read until the first empty one; the headword is the text before the first tab, or
  // the whole line when there is no tab.
  for (uint64_t i = 0;; ++i) {
    std::string_view const line = dictionary.line(i);
    if (line.empty()) break;
    words.emplace_back(line.substr(0, line.find('\t')));
  }

  size_t found = 0;
  double const lookupStart = Now();
  for (std::string const& word : words) found += dictionary.lookup(word).empty() ? 0 : 1;
  double const lookupTime = Now() - lookupStart;

  std::vector<std::string> const sentences = Sentences(words, 1000);
  std::vector<double> calls;
  std::vector<double> fives;
  size_t segmented = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    double const start = Now();
    segmented += dictionary.lookupDisplay(sentences[i]).segmented ? 1 : 0;
    calls.push_back(Now() - start);
  }
  // Sums 5 consecutive calls; 1000 calls give 200 groups.
  for (size_t i = 0; i + 5 <= calls.size(); i += 5) {
    fives.push_back(calls[i] + calls[i + 1] + calls[i + 2] + calls[i + 3] + calls[i + 4]);
  }

  // A page as Rime shows it while a sentence is typed: the sentence, then four shorter words.
  std::vector<std::string> shortWords;
  for (std::string const& w : words) {
    if (Ideographic(w) && w.size() <= 6) shortWords.push_back(w);
  }
  std::vector<double> pages;
  for (size_t i = 0; i < sentences.size(); ++i) {
    double const start = Now();
    (void)dictionary.lookupDisplay(sentences[i]);
    for (size_t k = 1; k < 5; ++k) {
      (void)dictionary.lookupDisplay(shortWords[(i * 7919 + k * 104729) % shortWords.size()]);
    }
    pages.push_back(Now() - start);
  }

  // The most work one call can cause: 32 characters without a separator and no whole entry.
  std::string worst;
  // The two characters alternate over 32 characters.
  for (int i = 0; i < 32; ++i) worst += i % 2 == 0 ? "的" : "一";
  std::vector<double> worstCalls;
  for (int i = 0; i < 100; ++i) {
    double const start = Now();
    (void)dictionary.lookupDisplay(worst);
    worstCalls.push_back(Now() - start);
  }

  double total = 0;
  for (double c : calls) total += c;
  std::printf("glossary: %zu lines\n", words.size());
  std::printf("open with validation: median %.2f ms of 20 (min %.2f, max %.2f)\n", Median(opens) * 1e3,
              *std::min_element(opens.begin(), opens.end()) * 1e3, *std::max_element(opens.begin(), opens.end()) * 1e3);
  std::printf("lookup of every headword: %.0f ns per call (%zu found)\n",
              lookupTime * 1e9 / static_cast<double>(words.size()), found);
  std::printf("lookupDisplay over %zu sentences (%zu segmented): mean %.2f us, p99 %.2f us, max %.2f us\n",
              sentences.size(), segmented, total * 1e6 / static_cast<double>(calls.size()),
              Percentile(calls, 0.99) * 1e6, *std::max_element(calls.begin(), calls.end()) * 1e6);
  std::printf("lookupDisplay for 5 sentences: median %.2f us, p99 %.2f us, max %.2f us\n", Median(fives) * 1e6,
              Percentile(fives, 0.99) * 1e6, *std::max_element(fives.begin(), fives.end()) * 1e6);
  std::printf("lookupDisplay for a page (1 sentence, 4 words): median %.2f us, p99 %.2f us, max %.2f us\n",
              Median(pages) * 1e6, Percentile(pages, 0.99) * 1e6, *std::max_element(pages.begin(), pages.end()) * 1e6);
  std::printf("lookupDisplay worst case (32 characters, no separator): median %.2f us\n", Median(worstCalls) * 1e6);
  // Computed from the line count at 4 bytes a line, not measured.
  std::printf("index memory: %zu bytes (4 per line)\n", words.size() * sizeof(uint32_t));
  return 0;
}
