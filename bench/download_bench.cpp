// Measures the release download against the loopback download host: a file-mode package download
// against a bare WinHTTP read of the same file, the peak working set after a 1 MiB and a 150 MiB
// package, and one complete update check against a bare GET of the same manifest.
#include <windows.h>
#include <psapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/sha256.h"
#include "services/release/detail.h"
#include "services/release/manager_impl.h"
#include "services/winhttp_handle.h"
#include "tests/services/release_test_support.h"
#include "tests/support/release_signer.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release;
using wendrake::services::InternetHandle;
namespace testing = wendrake::testing;

// A raw QueryPerformanceCounter reading in seconds; only differences between two readings mean
// anything.
double Seconds() {
  LARGE_INTEGER frequency{}, counter{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The process's peak since it started; it never falls, so the 150 MiB reading also covers
// everything before it.
double PeakMiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0;
}

std::wstring ControlFolder() { return testing::ProgramDirectory() + L"\\download-host\\control"; }

// Writes a package of `size` bytes in 1 MiB pieces, so that making it does not raise the peak, and
// returns its SHA-256.
std::string MakePackage(std::string const& name, uint64_t size) {
  // The name is widened one byte at a time, which holds only for ASCII names such as those in
  // main.
  std::wstring const path = ControlFolder() + L"\\files\\" + std::wstring(name.begin(), name.end());
  detail::File file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  wendrake::common::Sha256 hash;
  // A single 1 MiB buffer is reused for every piece.
  std::vector<char> piece(1 << 20);
  for (uint64_t done = 0; done < size;) {
    // Each byte depends on its absolute offset done + i, so the pieces differ from one another.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((done + i) * 131 >> 7);
    // The last piece may be short: 1 MiB gives one full piece, and the hash covers exactly the n
    // bytes written.
    DWORD const n = static_cast<DWORD>(std::min<uint64_t>(piece.size(), size - done));
    DWORD written = 0;
    WriteFile(file.get(), piece.data(), n, &written, nullptr);
    hash.add(piece.data(), n);
    done += n;
  }
  // Removes any file of the same name under modes left over from an earlier run.
  DeleteFileW((ControlFolder() + L"\\modes\\" + std::wstring(name.begin(), name.end())).c_str());
  return hash.hex();
}

// The same request as the release download with nothing around it: the bytes are read and dropped.
uint64_t BareGet(std::wstring const& path) {
  InternetHandle session(WinHttpOpen(L"WendrakeWindowsRelease/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  InternetHandle connection(WinHttpConnect(session.get(), L"localhost", 443, 0));
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    // A failed request counts as zero bytes, which shows up as a zero rate in the printout.
    return 0;
  }
  std::vector<char> buffer(65536);
  uint64_t total = 0;
  for (;;) {
    DWORD available = 0, read = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) return 0;
    // Reads at most what is available, up to 64 KiB; a failed read or a zero-byte read ends the
    // loop.
    if (!WinHttpReadData(request.get(), buffer.data(), std::min<DWORD>(available, 65536), &read) || read == 0) break;
    total += read;
  }
  return total;
}

// For an even count this returns the upper of the two middle values.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::atomic<bool> stop{false};
  Seams const seams;
  testing::ScratchFolder work(L"download-bench");
  std::string const url = std::string("https://") + wendrake::kCosHost + "/windows/";

  for (uint64_t const size : {uint64_t{1} << 20, uint64_t{150} << 20}) {
    // For example, 150 << 20 gives Wendrake-9.9.150-x64.zip.
    std::string const name = "Wendrake-9.9." + std::to_string(size >> 20) + "-x64.zip";
    std::string const sha256 = MakePackage(name, size);
    std::wstring const target = work / L"update.zip";
    // The target is deleted before each run so that get starts without a file in place.
    DeleteFileW(target.c_str());
    double start = Seconds();
    try {
      // get is given the expected size and hash; any exception ends the benchmark with exit code
      // 1.
      detail::get(url + name, size, stop, target, sha256, seams.packageDeadlineMs);
    } catch (...) {
      std::printf("file-mode get of %llu bytes failed\n", static_cast<unsigned long long>(size));
      return 1;
    }
    double const getSeconds = Seconds() - start;
    // Read straight after get and before BareGet, so the peak reflects get and what came before
    // it.
    double const peak = PeakMiB();
    start = Seconds();
    uint64_t const bare = BareGet(L"/windows/" + std::wstring(name.begin(), name.end()));
    double const bareSeconds = Seconds() - start;
    double const mib = static_cast<double>(size) / 1048576.0;
    std::printf("package %6.0f MiB: get %7.1f MiB/s, bare WinHTTP %7.1f MiB/s (%llu bytes), peak working set %.1f MiB\n",
                mib, mib / getSeconds, static_cast<double>(bare) / 1048576.0 / bareSeconds,
                static_cast<unsigned long long>(bare), peak);
    DeleteFileW(target.c_str());
  }

  // The manifest is built from the current time, wrapped in an envelope and written for the host
  // to serve.
  int64_t const now = static_cast<int64_t>(time(nullptr));
  nlohmann::json manifest = testing::release::Manifest(now);
  std::string const envelope = testing::release::Envelope(manifest.dump());
  testing::WriteBytes(ControlFolder() + L"\\files\\manifest.json", std::vector<uint8_t>(envelope.begin(), envelope.end()));
  DeleteFileW((ControlFolder() + L"\\modes\\manifest.json").c_str());

  testing::ScratchFolder local(L"download-bench-state");
  Event last;
  // The callback keeps only the last event, which is checked after each update.
  Manager::Impl impl(10, "0.1.3", [&last](Event event) { last = std::move(event); }, testing::release::ScratchSeams(local.path()));
  impl.init();
  std::vector<double> check, bareGet;
  // 21 runs is an odd count, so Median returns the middle sample, index 10.
  for (int i = 0; i < 21; ++i) {
    double start = Seconds();
    impl.update(true);
    check.push_back((Seconds() - start) * 1000.0);
    // Every check must end in Available; otherwise the benchmark exits with 1.
    if (last.status != Event::Available) {
      std::printf("the update check did not offer the release\n");
      return 1;
    }
    start = Seconds();
    BareGet(L"/windows/manifest.json");
    bareGet.push_back((Seconds() - start) * 1000.0);
  }
  std::printf("update check (fetch, verify, stored-manifest check, save): median %.2f ms; bare GET of the manifest: median %.2f ms\n",
              Median(check), Median(bareGet));
  return 0;
}
