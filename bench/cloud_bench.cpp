// Costs of the cloud client against the loopback service: building and signing one maximal envelope,
// checking one maximal translation answer, and a whole translate round trip beside a bare WinHTTP
// request of the same size to the same server. Prints medians in microseconds.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "services/winhttp_handle.h"
#include "services/client.h"
#include "services/client_impl.h"
#include "services/cloud.h"
#include "services/protocol.h"
#include "tests/support/cloud_fixture.h"

namespace {

namespace protocol = wendrake::services::protocol;
using wendrake::services::InternetHandle;

double Median(std::function<void()> const& step, int runs) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    LARGE_INTEGER begin, end;
    QueryPerformanceCounter(&begin);
    step();
    QueryPerformanceCounter(&end);
    times.push_back(1e6 * static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The largest translate payload the client sends: 18000 bytes of compact JSON.
nlohmann::json MaximalPayload() {
  nlohmann::json payload = {{"request_id", std::string(32, 'a')}, {"task", {{"kind", "translate"}, {"text", ""}}}};
  size_t const base = wendrake::services::detail::compact(payload).size();
  payload["task"]["text"] = std::string(wendrake::services::detail::kMaxPayload - base, 'x');
  return payload;
}

// A source of 1000 paragraphs (2000 code points) and an answer of exactly 32768 bytes for it.
std::pair<std::string, std::string> MaximalAnswer() {
  std::string source;
  for (int i = 0; i < 1000; ++i) source += i ? "\n字" : "字";  // 1999 code points
  nlohmann::json answer = {{"result", {{"paragraphs", std::vector<std::string>(1000, "w")}}}};
  size_t const base = answer.dump().size();
  answer["result"]["paragraphs"][0] = std::string(32768 - base + 1, 'w');
  return {source, answer.dump()};
}

bool BarePost(std::string const& body) {
  InternetHandle session(WinHttpOpen(L"WendrakeWindows/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  InternetHandle connection(WinHttpConnect(session.get(), L"localhost", 8443, 0));
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"POST", L"/wendrake-cloud/v1/learning", nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return false;
  if (!WinHttpSendRequest(request.get(), L"Content-Type: application/json\r\n", static_cast<DWORD>(-1L),
                          const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                          static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return false;
  }
  char buffer[4096];
  for (DWORD read = 1; read;) {
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) return false;
  }
  return true;
}

}  // namespace

int main() {
  wendrake::testing::cloud::InstallFixtureIdentity();
  wendrake::testing::cloud::SetMode("normal");

  wendrake::services::Client::Impl impl;
  impl.ensureKey();
  nlohmann::json const payload = MaximalPayload();
  double const sign = Median([&] { impl.envelope("/v1/learning", payload); }, 200);
  std::printf("maximal envelope (%zu-byte payload), built and signed: %.1f us\n",
              wendrake::services::detail::compact(payload).size(), sign);

  auto const [source, body] = MaximalAnswer();
  double const check = Median([&] { protocol::translation(protocol::parse(body, 32768), source); }, 200);
  std::printf("maximal translation answer (%zu bytes, 1000 paragraphs), parsed and checked: %.1f us\n", body.size(),
              check);

  std::wstring const text = L"你好，今天我在学习英语。";
  std::string const text8 = wendrake::services::utf8(text);
  wendrake::services::Client client;
  // The same requests as the client sends, signed beforehand so that only the transfer is timed.
  constexpr int kRuns = 40;
  std::vector<std::string> envelopes;
  for (int i = 0; i < kRuns; ++i) {
    nlohmann::json inner = {{"kind", "translate"}, {"text", text8}};
    envelopes.push_back(wendrake::services::detail::compact(
        impl.envelope("/v1/learning", {{"request_id", impl.sodium.nonce()}, {"task", inner}})));
  }
  // Interleaved, so that drift of the machine falls on both alike.
  bool ok = true;
  std::vector<double> fullTimes, bareTimes;
  for (int i = 0; i < kRuns; ++i) {
    fullTimes.push_back(Median([&] { ok = client.translate(text, [] { return true; }).ok && ok; }, 1));
    bareTimes.push_back(Median([&] { ok = BarePost(envelopes[i]) && ok; }, 1));
  }
  std::sort(fullTimes.begin(), fullTimes.end());
  std::sort(bareTimes.begin(), bareTimes.end());
  double const full = fullTimes[kRuns / 2];
  double const bare = bareTimes[kRuns / 2];
  std::printf("translate round trip: %.0f us; bare WinHTTP request of the same size: %.0f us; client's own cost: %.0f us\n",
              full, bare, full - bare);
  wendrake::testing::cloud::SetMode("normal");
  return ok ? 0 : 1;
}
