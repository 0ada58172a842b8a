// Which candidates the shipped Rime data offers for a list of words: for each line "word<TAB>keys" of
// the sample file, types the keys into a RimeEngine (rime.dll and Resources\rime beside the program),
// prints "word<TAB>keys<TAB>candidate<TAB>..." with the first page's candidates, and abandons the
// composition, so nothing is committed or learnt. bench/run-rime-coverage.sh makes the sample from
// CC-CEDICT and scores the output.
// Usage: rime_coverage_bench SAMPLE_FILE

#include <cstdio>
#include <fstream>
#include <string>

#include "ime/rime_runtime.h"

namespace {

constexpr int kEscape = 0xFF1B;

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SAMPLE_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream sample(argv[1], std::ios::binary);
  if (!sample) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  wendrake::ime::RimeEngine engine;
  if (!engine.session) {
    std::fprintf(stderr, "no Rime session\n");
    return 1;
  }
  std::string line;
  while (std::getline(sample, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string keys = line.substr(tab + 1);
    wendrake::ime::EngineView view;
    for (char key : keys) engine.process(static_cast<unsigned char>(key), view);
    std::string out = line;
    for (const std::string& candidate : view.candidates) out += "\t" + candidate;
    std::printf("%s\n", out.c_str());
    engine.process(kEscape, view);
  }
  return 0;
}
