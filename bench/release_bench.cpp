// Measures the release manager: verifying and parsing a maximal manifest and feed through the
// libsodium.dll beside the program, a save and init of a near-maximal state record, and tick() on the
// owner's thread while the worker is held busy.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "services/protocol.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"
#include "tests/support/release_signer.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release;
using nlohmann::json;
namespace signer = wendrake::testing::release;

constexpr int64_t kNow = 1800000000;

double Now() {
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// The envelope of `document` grown with an ignored member until it is as close to `maximum` as it gets.
std::string MaximalEnvelope(json document, size_t maximum) {
  document["padding"] = "";
  std::string envelope = signer::Envelope(document.dump());
  size_t padding = 0;
  // Each 3 payload bytes add 4 envelope bytes.
  while (envelope.size() + 4 <= maximum) {
    padding += (maximum - envelope.size()) / 4 * 3;
    if (padding == 0) break;
    document["padding"] = std::string(padding, 'p');
    std::string grown = signer::Envelope(document.dump());
    if (grown.size() > maximum) {
      document["padding"] = std::string(padding -= 3, 'p');
      grown = signer::Envelope(document.dump());
    }
    if (grown.size() == envelope.size()) break;
    envelope = grown;
  }
  return envelope;
}

template <typename Action>
double MedianMicroseconds(int runs, Action&& action) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double const start = Now();
    action();
    times.push_back((Now() - start) * 1e6);
  }
  return Percentile(times, 0.5);
}

}  // namespace

int main() {
  detail::Sodium const sodium;

  json manifest = signer::Manifest(kNow);
  std::string notes;
  for (int i = 0; i < 3000; ++i) notes += "新";
  manifest["notes"] = notes;
  std::string const manifestEnvelope = MaximalEnvelope(manifest, kManifestMaximum);
  double const manifestUs = MedianMicroseconds(200, [&] {
    parseRelease(sodium.payload(manifestEnvelope, kManifestMaximum), kNow, 0, 0);
  });
  double const manifestVerifyUs = MedianMicroseconds(200, [&] { sodium.payload(manifestEnvelope, kManifestMaximum); });
  std::printf("manifest (%zu-byte envelope, notes of 3000 scalars): verify and parse median %.1f us, "
              "of which the envelope and signature %.1f us\n",
              manifestEnvelope.size(), manifestUs, manifestVerifyUs);

  json feed = signer::Feed(kNow);
  feed["notices"] = json::array();
  for (int i = 0; i < 20; ++i) {
    feed["notices"].push_back({{"id", "notice-" + std::to_string(i)}, {"title", std::string(100, 't')},
                               {"body", std::string(2000, 'b')}, {"minBuild", 1}, {"maxBuild", 100}});
  }
  std::string const feedEnvelope = MaximalEnvelope(feed, kFeedMaximum);
  double const feedUs = MedianMicroseconds(200, [&] { parseFeed(sodium.payload(feedEnvelope, kFeedMaximum), kNow, 0); });
  double const feedVerifyUs = MedianMicroseconds(200, [&] { sodium.payload(feedEnvelope, kFeedMaximum); });
  std::printf("feed (%zu-byte envelope, 20 notices): verify and parse median %.1f us, of which the envelope and "
              "signature %.1f us\n",
              feedEnvelope.size(), feedUs, feedVerifyUs);

  // A near-maximal record: both stored documents at their limit and 200 ids of 80 scalars.
  wendrake::testing::ScratchFolder local(L"release-bench");
  Seams seams = Seams::defaults();
  seams.localAppData = [&] { return local.path(); };
  Manager::Impl impl(10, "0.1.3", [](Event) {}, seams);
  impl.init();
  impl.state["update"] = std::string(kMaxStoredDocument, 'u');
  impl.state["notices"] = std::string(kMaxStoredDocument, 'n');
  for (int i = 0; i < 200; ++i) impl.state["seen"].push_back(std::string(77, 'i') + std::to_string(100 + i));
  size_t const recordSize = impl.state.dump().size();
  double const stateUs = MedianMicroseconds(50, [&] {
    impl.save();
    impl.init();
  });
  double const textUs = MedianMicroseconds(50, [&] {
    std::string const text = impl.state.dump();
    wendrake::services::protocol::parse(text, kMaxStateText);
  });
  std::printf("state record of %zu bytes: save and init median %.2f ms, of which dumping and parsing the text %.2f ms\n",
              recordSize, stateUs / 1000, textUs / 1000);

  // tick() while the worker is held inside a job: what the companion's UI thread pays each second.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  seams.beforeJob = [&](JobKind) {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  {
    Manager manager(10, "0.1.3", [](Event) {}, seams);
    manager.checkUpdates();
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return held; });
    }
    std::vector<double> times;
    for (int i = 0; i < 20000; ++i) {
      double const start = Now();
      manager.tick();
      times.push_back((Now() - start) * 1e6);
    }
    std::printf("tick() with the worker busy: median %.2f us, p99 %.2f us\n", Percentile(times, 0.5),
                Percentile(times, 0.99));
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
  }
  return 0;
}
