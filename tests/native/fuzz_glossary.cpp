// The glossary reader over any file: it opens only what its rules allow, and no lookup on an open
// file reads outside it (the stand-in maps exactly the file's bytes).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ime/dictionary.h"

namespace {

// The file the reader opens: WENDRAKE_FUZZ_SCRATCH (fuzz-native.sh puts it in the fuzzer's work
// folder), or one in /tmp for this process.
std::string const& NarrowScratchPath() {
  static std::string const path = [] {
    char const* chosen = std::getenv("WENDRAKE_FUZZ_SCRATCH");
    return chosen && *chosen ? std::string(chosen)
                             : "/tmp/wendrake-fuzz-glossary-" + std::to_string(::getpid()) + ".tsv";
  }();
  return path;
}

std::wstring const& ScratchPath() {
  static std::wstring const path(NarrowScratchPath().begin(), NarrowScratchPath().end());
  return path;
}

bool WriteScratch(uint8_t const* data, size_t size) {
  std::FILE* file = std::fopen(NarrowScratchPath().c_str(), "wb");
  if (!file) return false;
  bool const written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

void Query(wendrake::ime::Dictionary const& glossary, std::string_view text) {
  (void)glossary.row(text);
  (void)glossary.lookup(text);
  (void)glossary.preferred(text);
  (void)glossary.lookupDisplay(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!WriteScratch(data, size)) std::abort();
  wendrake::ime::Dictionary const glossary(ScratchPath());
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  // Every headword, each of its prefixes, and each headword run into the next one's start.
  std::string_view previous;
  for (uint64_t i = 0;; ++i) {
    std::string_view const line = glossary.line(i);
    if (line.empty()) break;
    std::string_view const headword = line.substr(0, line.find('\t'));
    for (size_t n = 1; n <= headword.size(); ++n) Query(glossary, headword.substr(0, n));
    if (!previous.empty()) Query(glossary, std::string(previous) + std::string(headword));
    previous = headword;
  }
  // Texts that need not be in the file at all.
  for (size_t start = 0; start < bytes.size() && start < 64; start += 7) Query(glossary, bytes.substr(start, 24));
  Query(glossary, "\xE4\xBD\xA0\xE5\xA5\xBD");
  return 0;
}
