// The release download against the loopback download host: the address rule, the status and length
// rules in both modes, the file-mode checks, the deadline and the stop flag, and the request headers.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "services/http.h"
#include "services/release/detail.h"
#include "services/release/manager_impl.h"
#include "tests/support/download_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release::detail;
using namespace wendrake::testing;

uint64_t const kMemoryDeadlineMs = wendrake::services::release::Seams{}.documentDeadlineMs;
uint64_t const kFileDeadlineMs = wendrake::services::release::Seams{}.packageDeadlineMs;

constexpr char kBody[] = "hello world";
constexpr char kBodySha256[] = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

std::string Url(std::string const& name) { return "https://localhost/windows/" + name; }

enum class Outcome { Ok, Unpublished, Failed };

// Memory mode: the outcome and the body.
Outcome FetchToMemory(std::string const& url, uint64_t maximum, std::string* body = nullptr,
                      uint64_t deadline = kMemoryDeadlineMs) {
  std::atomic<bool> stop{false};
  try {
    std::string const got = get(url, maximum, stop, {}, {}, deadline);
    if (body) *body = got;
    return Outcome::Ok;
  } catch (Failure const& failure) {
    return failure.unpublished ? Outcome::Unpublished : Outcome::Failed;
  }
}

class Download : public ::testing::Test {
 protected:
  ScratchFolder folder_{L"release-get"};
  std::wstring const target_ = folder_ / L"update.zip";

  Outcome FetchToFile(std::string const& url, uint64_t size, std::string const& sha256) {
    std::atomic<bool> stop{false};
    try {
      get(url, size, stop, std::filesystem::path(target_), sha256, kFileDeadlineMs);
      return Outcome::Ok;
    } catch (Failure const& failure) {
      return failure.unpublished ? Outcome::Unpublished : Outcome::Failed;
    }
  }
  bool TargetExists() const { return GetFileAttributesW(target_.c_str()) != INVALID_FILE_ATTRIBUTES; }

};

TEST(DownloadAddress, OnlyPlainPathsBelowTheWindowsFolderAreFetched) {
  download::Publish("plain.json", kBody);
  size_t const mark = download::RequestMark();
  for (std::string const& url : std::vector<std::string>{"https://localhost/other/plain.json", "https://localhost/windowsplain.json",
                                "http://localhost/windows/plain.json", "https://localhost:443/windows/plain.json",
                                "https://otherhost/windows/plain.json", Url("plain.json?x=1"), Url("plain.json#top"),
                                Url("plain%2Ejson"), Url("user@plain.json"), Url("a\\plain.json")}) {
    EXPECT_EQ(FetchToMemory(url, 32768), Outcome::Failed) << url;
  }
  EXPECT_TRUE(download::RequestsSince(mark).empty());
  EXPECT_EQ(FetchToMemory(Url("plain.json"), 32768), Outcome::Ok);  // the host was there all along
}

TEST(DownloadAddress, ContentLengthIsReadAsSixtyFourBitDecimalText) {
  struct Case {
    wchar_t const* text;
    std::optional<uint64_t> value;
  } const cases[] = {
      {L"0", 0},
      {L"11", 11},
      {L"4294967307", 4294967307ull},
      {L"18446744073709551615", std::nullopt},  // 20 digits
      {L"9999999999999999999", 9999999999999999999ull},
      {L"", std::nullopt},
      {L"+11", std::nullopt},
      {L" 11", std::nullopt},
      {L"11 ", std::nullopt},
      {L"1a", std::nullopt},
      {L"-1", std::nullopt},
  };
  for (Case const& c : cases) EXPECT_EQ(wendrake::services::detail::contentLength(c.text), c.value) << std::string(c.text, c.text + wcslen(c.text));
}

// Each answer of the host in memory mode (maximum: the body's size) and in file mode (size and hash
// of the body). `fileKept` tells whether a failed file-mode fetch had already created the file.
TEST_F(Download, AnswersInMemoryAndFileMode) {
  struct Case {
    char const* mode;
    Outcome memory;
    std::string memoryBody;
    Outcome file;
    bool fileKept;
  } const cases[] = {
      {"ok", Outcome::Ok, kBody, Outcome::Ok, true},
      {"404", Outcome::Unpublished, "", Outcome::Failed, false},
      {"301", Outcome::Failed, "", Outcome::Failed, false},
      {"500", Outcome::Failed, "", Outcome::Failed, false},
      {"length_large", Outcome::Failed, "", Outcome::Failed, false},
      // WinHTTP stops at the declared length; in memory mode the signature check refuses the rest.
      {"length_small", Outcome::Ok, "hello worl", Outcome::Failed, false},
      {"no_length", Outcome::Ok, kBody, Outcome::Ok, true},
      {"length_4g", Outcome::Failed, "", Outcome::Failed, false},
      {"oversize", Outcome::Failed, "", Outcome::Failed, true},
      {"truncated", Outcome::Failed, "", Outcome::Failed, true},
  };
  uint64_t const size = sizeof kBody - 1;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.mode);
    download::Publish("answer.bin", kBody, c.mode);
    std::string body;
    EXPECT_EQ(FetchToMemory(Url("answer.bin"), size, &body), c.memory);
    if (c.memory == Outcome::Ok) {
      EXPECT_EQ(body, c.memoryBody);
    }
    EXPECT_EQ(FetchToFile(Url("answer.bin"), size, kBodySha256), c.file);
    EXPECT_EQ(TargetExists(), c.fileKept);
    if (c.file == Outcome::Ok) {
      std::vector<uint8_t> const written = ReadBytes(target_);
      EXPECT_EQ(std::string(written.begin(), written.end()), kBody);
    }
    DeleteFileW(target_.c_str());
  }
}

TEST_F(Download, FileModeChecksSizeHashAndNeverOverwrites) {
  download::Publish("package.zip", kBody);
  uint64_t const size = sizeof kBody - 1;
  // A declared length other than the release's size fails before the file exists.
  EXPECT_EQ(FetchToFile(Url("package.zip"), size + 1, kBodySha256), Outcome::Failed);
  EXPECT_FALSE(TargetExists());
  // Another hash fails after the download; the partial file stays for the caller's clean-up.
  std::string wrong = kBodySha256;
  wrong[0] = 'c';
  EXPECT_EQ(FetchToFile(Url("package.zip"), size, wrong), Outcome::Failed);
  EXPECT_EQ(ReadBytes(target_).size(), size);
  // An existing file is never overwritten.
  WriteBytes(target_, {'o', 'l', 'd'});
  EXPECT_EQ(FetchToFile(Url("package.zip"), size, kBodySha256), Outcome::Failed);
  EXPECT_EQ(ReadBytes(target_), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(DownloadTime, TheDeadlineTheStopFlagAndTheHeaderWaitEndATransfer) {
  download::Publish("slow.json", "0123456789", "dribble");
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(FetchToMemory(Url("slow.json"), 32768, nullptr, 3000), Outcome::Failed);
  ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_GE(elapsed, 3000u);
  EXPECT_LT(elapsed, 9000u);

  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    Sleep(1000);
    stop = true;
  });
  start = GetTickCount64();
  EXPECT_THROW(get(Url("slow.json"), 32768, stop, {}, {}, kMemoryDeadlineMs), Failure);
  elapsed = GetTickCount64() - start;
  stopper.join();
  EXPECT_LT(elapsed, 1000u + 6500u);

  download::Publish("stalled.json", "{}", "stall");
  start = GetTickCount64();
  EXPECT_EQ(FetchToMemory(Url("stalled.json"), 32768), Outcome::Failed);
  EXPECT_LT(GetTickCount64() - start, 9000u);
}

// The host presents a certificate from a CA that the prefix does not trust, or one for another host
// name: a document and a package both fail, and no request reaches the host. (Wine's WinHTTP
// completes the handshake, then checks the certificate and closes the connection.)
TEST_F(Download, AnUntrustedOrMisnamedCertificateGetsNoRequest) {
  download::Publish("manifest.json", kBody);
  download::Publish("package.zip", kBody);
  uint64_t const size = sizeof kBody - 1;
  for (char const* certificate : {"tls_untrusted", "tls_wrong_name"}) {
    SCOPED_TRACE(certificate);
    download::PresentCertificate(certificate);
    size_t const requests = download::RequestMark();
    size_t const connections = download::ConnectionMark();
    EXPECT_EQ(FetchToMemory(Url("manifest.json"), 32768), Outcome::Failed);
    EXPECT_EQ(FetchToFile(Url("package.zip"), size, kBodySha256), Outcome::Failed);
    EXPECT_FALSE(TargetExists());
    EXPECT_TRUE(download::RequestsSince(requests).empty());
    // Both reached the host, which presented that certificate.
    std::vector<nlohmann::json> const seen = download::ConnectionsSince(connections, 2);
    EXPECT_GE(seen.size(), 2u);
    for (nlohmann::json const& connection : seen) EXPECT_EQ(connection["certificate"], certificate);
  }
  download::PresentCertificate("normal");
  EXPECT_EQ(FetchToMemory(Url("manifest.json"), 32768), Outcome::Ok);
  EXPECT_EQ(FetchToFile(Url("package.zip"), size, kBodySha256), Outcome::Ok);
}

TEST(DownloadRequest, HeadersArriveAsSent) {
  download::Publish("manifest.json", kBody);
  size_t const mark = download::RequestMark();
  ASSERT_EQ(FetchToMemory(Url("manifest.json"), 32768), Outcome::Ok);
  auto const requests = download::RequestsSince(mark);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), "/windows/manifest.json");
  EXPECT_EQ(requests[0].at("user_agent"), "WendrakeWindowsRelease/1");
  EXPECT_EQ(requests[0].at("cache_control"), "no-cache");
  EXPECT_EQ(requests[0].at("accept_encoding"), "identity");
}

}  // namespace
