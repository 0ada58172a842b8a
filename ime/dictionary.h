#pragma once

// Read-only reader of the offline glossary Resources\cedict.tsv: a sorted,
// TAB-separated UTF-8 file (headword, legacy gloss, optional preferred gloss)
// that is mapped, validated once when opened and searched by binary search.
// Self-contained: the runtime check links it without the text service.

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ime/handles.h"

namespace wendrake::ime {

// One candidate's gloss line; a default record means "nothing to show".
struct DictionaryDisplay {
  std::string text;         // UTF-8, at most 192 bytes
  bool segmented = false;   // a word-by-word gloss
  bool hasUnknown = false;  // some part of the text has no entry
  bool truncated = false;   // something was shortened
};

class Dictionary {
 public:
  // Opens and validates; a missing or bad file leaves the reader closed.
  explicit Dictionary(std::wstring const& path);
  ~Dictionary();

  Dictionary(Dictionary const&) = delete;
  Dictionary& operator=(Dictionary const&) = delete;

  void close();

  // The index-th line without its line feed and carriage return.
  std::string_view line(uint64_t index) const;
  // Columns 2 and 3 (with the TAB between them) of the headword's line.
  std::string_view row(std::string_view headword) const;
  // Column 2, at most 2048 bytes, never ending inside a character.
  std::string lookup(std::string_view headword) const;
  // The display gloss of one headword.
  std::string preferred(std::string_view headword) const;
  DictionaryDisplay lookupDisplay(std::string_view text) const;

 private:
  bool index();
  char const* data() const { return static_cast<char const*>(view_.get()); }
  std::string_view lineAt(size_t i) const;
  // The i-th line's headword begins with `prefix`.
  bool startsWith(size_t i, std::string_view prefix) const;
  // First line in [low, high) whose headword is not less than `headword`.
  size_t lowerBound(std::string_view headword, size_t low, size_t high) const;

  // The steps of lookupDisplay and their records, in dictionary.cpp.
  struct DisplayText;
  struct Segmentation;
  static bool decodeDisplayText(std::string_view text, DisplayText& decoded);
  void segment(DisplayText const& text, Segmentation& segmentation) const;
  void wordsAt(DisplayText const& text, size_t s, size_t e, std::span<std::string_view> rows) const;
  size_t familyEnd(std::string_view word, size_t low, size_t high) const;
  static void buildLine(DisplayText const& text, Segmentation const& segmentation, DictionaryDisplay& result);

  FileHandle file_;
  MappingHandle mapping_;
  MappingView view_;
  uint64_t size_ = 0;
  std::vector<uint32_t> lines_;  // start of every line, in file order
};

}  // namespace wendrake::ime
