// Saving a favourite blocks the UI thread, FlushFileBuffers included: 100 saves of a 2000-character
// round with its translation into the user's real favourites folder, which is left as it was.
// `ctest -L bench -R favourites_bench`, or `wine build/test/tests/bin/favourites_bench.exe`.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/broker.h"
#include "app/favourites.h"
#include "bench/timing.h"
#include "common/handles.h"
#include "tests/support/test_support.h"

#include <shlobj.h>

int main() {
  using namespace wendrake;
  common::CoTaskPointer<wchar_t*> root;
  // KF_FLAG_CREATE creates the folder if it is missing; failure exits with 1.
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, root.put()))) return 1;
  std::wstring const folder = std::wstring(root.get()) + L"\\Wendrake\\Favorites";
  // Gives an empty list when the folder does not exist yet, as on a first run.
  auto list = [&] {
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? std::vector<std::wstring>{}
                                                                          : testing::ListFolder(folder);
  };
  // Only files that are not in this list are deleted at the end.
  std::vector<std::wstring> const before = list();

  std::string text;
  // 2000 characters make 6000 bytes.
  for (int i = 0; i < 2000; ++i) text += "\xE5\xAD\xA6";  // 学, three bytes each
  std::string translation;
  while (translation.size() < 4000) translation += "Learning English while typing Chinese, \"every day\".\n";
  std::wstring const sid = app::CurrentUserSid();

  std::vector<double> saves;
  std::vector<double> contents;
  for (int i = 0; i < 100; ++i) {
    int64_t const start = bench::Counter();
    bool const saved = app::SaveFavourite(text, translation, sid);
    // Microseconds divided by 1000 gives milliseconds.
    saves.push_back(bench::Microseconds(bench::Counter() - start) / 1000.0);
    if (!saved) {
      std::fprintf(stderr, "save %d failed\n", i);
      return 1;
    }
    int64_t const built = bench::Counter();
    // Timed on its own, after the save, to show how much of a save is spent building the content.
    std::string const content = app::FavouriteContent(text, translation);
    contents.push_back(bench::Microseconds(bench::Counter() - built) / 1000.0);
    if (content.empty()) return 1;
  }
  std::printf("favourite save (%zu+%zu bytes): median %.3f ms, p99 %.3f ms, max %.3f ms\n", text.size(),
              translation.size(), bench::Percentile(saves, 0.5), bench::Percentile(saves, 0.99),
              *std::max_element(saves.begin(), saves.end()));
  std::printf("of which building the content (our code): median %.3f ms, p99 %.3f ms\n",
              bench::Percentile(contents, 0.5), bench::Percentile(contents, 0.99));

  // Deletes only the files that appeared during the run.
  for (auto const& name : list()) {
    if (std::find(before.begin(), before.end(), name) == before.end()) DeleteFileW((folder + L"\\" + name).c_str());
  }
  // The exit code is 0 only if the 99th percentile of saves is under 50 ms.
  return bench::Percentile(saves, 0.99) < 50.0 ? 0 : 1;
}
