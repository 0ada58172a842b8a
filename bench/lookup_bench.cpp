// Measures the companion's local lookup on the shipped glossary: an English word found and one
// missing (both a full scan), a Chinese headword near the start, the last headword and a missing one.
// `wine build/test/tests/bin/lookup_bench.exe`

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/lookup.h"
#include "bench/timing.h"
#include "common/program.h"
#include "common/text.h"
#include "ime/dictionary.h"

namespace {

using namespace wendrake;

// The last headword of the file that the lookup takes as Chinese (one unit from U+3400 to U+9FFF;
// the file ends with ideographs beyond the BMP), read with the input method's reader.
std::wstring LastHeadword(std::wstring const& path) {
  ime::Dictionary const dictionary(path);
  std::wstring last;
  for (uint64_t i = 0;; ++i) {
    std::string_view const line = dictionary.line(i);
    if (line.empty()) break;
    std::wstring const headword = common::utf8_to_wide(line.substr(0, line.find('\t'))).value_or(std::wstring());
    if (std::any_of(headword.begin(), headword.end(), [](wchar_t c) { return c >= 0x3400 && c <= 0x9FFF; })) {
      last = headword;
    }
  }
  return last;
}

}  // namespace

int main() {
  std::wstring const path = common::folder_of(common::own_executable_path()) + L"\\Resources\\cedict.tsv";
  struct Case {
    char const* name;
    std::wstring selection;
  };
  Case const cases[] = {
      {"English \"hello\"", L"hello"},
      {"English, missing", L"xylophonically"},
      {"Chinese 你好", L"你好"},
      {"Chinese, last headword", LastHeadword(path)},
      {"Chinese, missing", L"不存在的词组"},
  };
  constexpr int kRuns = 30;
  for (auto const& c : cases) {
    std::vector<double> samples;
    size_t length = 0;
    for (int run = 0; run < kRuns; ++run) {
      int64_t const start = bench::Counter();
      length = app::learning::detail::LookupIn(path, c.selection).size();
      samples.push_back(bench::Microseconds(bench::Counter() - start) / 1000.0);
    }
    std::printf("%-26s median %7.2f ms  p95 %7.2f ms  (%zu units)\n", c.name, bench::Percentile(samples, 0.5),
                bench::Percentile(samples, 0.95), length);
  }
  return 0;
}
