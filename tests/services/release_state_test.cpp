// The release state file under Wine, over a scratch local data folder for each case, and the release
// manager's own libsodium binding beside each kind of libsodium.dll.
#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/token.h"
#include "services/protocol.h"
#include "services/release/detail.h"
#include "services/release/manager_impl.h"
#include "tests/services/release_test_support.h"
#include "tests/support/release_signer.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release;
using namespace wendrake::testing;
using nlohmann::json;

std::vector<uint8_t> Protect(std::string const& text, std::string const& entropyText = kStateEntropy,
                             wchar_t const* description = kStateDescription) {
  DATA_BLOB input{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB entropy{static_cast<DWORD>(entropyText.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropyText.data()))};
  DATA_BLOB output{};
  if (!CryptProtectData(&input, description, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    throw std::runtime_error("CryptProtectData");
  }
  std::vector<uint8_t> bytes(output.pbData, output.pbData + output.cbData);
  LocalFree(output.pbData);
  return bytes;
}

struct Unprotected {
  std::string text;
  std::wstring description;
};

Unprotected Unprotect(std::vector<uint8_t> bytes) {
  DATA_BLOB input{static_cast<DWORD>(bytes.size()), bytes.data()};
  DATA_BLOB entropy{static_cast<DWORD>(sizeof kStateEntropy - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kStateEntropy))};
  DATA_BLOB output{};
  LPWSTR description = nullptr;
  if (!CryptUnprotectData(&input, &description, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    throw std::runtime_error("CryptUnprotectData");
  }
  Unprotected result{std::string(reinterpret_cast<char*>(output.pbData), output.cbData), description ? description : L""};
  LocalFree(output.pbData);
  LocalFree(description);
  return result;
}

class StateFile : public ::testing::Test {
 protected:
  ScratchFolder local{L"release-state"};
  std::wstring const folder = release::ReleaseFolder(local.path());
  std::wstring const file = folder + L"\\state.dpapi";
  Manager::Impl impl{10, "0.1.3", [](Event) {}, release::ScratchSeams(local.path())};

  void makeChain() {
    std::wstring path = local.path();
    for (wchar_t const* level : kReleaseLevels) {
      path += L"\\";
      path += level;
      CreateDirectoryW(path.c_str(), nullptr);
    }
  }
  void writeRecord(json const& record) {
    makeChain();
    WriteBytes(file, Protect(record.dump()));
  }
};

TEST_F(StateFile, AFirstRunMakesTheFolderChainAndWritesNoFile) {
  impl.init();
  EXPECT_EQ(impl.directory, folder);
  EXPECT_EQ(impl.state, detail::defaultState());
  EXPECT_EQ(GetFileAttributesW(folder.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(ListFolder(folder).empty());
}

// Also a v1 folder that was there with a wider list, and at every start.
TEST_F(StateFile, TheFolderGetsFullAccessForSystemAndTheUserOnly) {
  makeChain();
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));  // a null list: everyone has full access
  for (int start = 0; start < 2; ++start) {
    impl.init();
    BYTE constexpr inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    EXPECT_EQ(StoredAccess(folder), (std::vector<AccessEntry>{
                                        {ACCESS_ALLOWED_ACE_TYPE, inherited, FILE_ALL_ACCESS, L"S-1-5-18"},
                                        {ACCESS_ALLOWED_ACE_TYPE, inherited, FILE_ALL_ACCESS,
                                         wendrake::common::current_user_sid()},
                                    }));
  }
}

TEST_F(StateFile, AnUnusableFileFailsInitAndStaysAsItWas) {
  json const good = detail::defaultState();
  auto changed = [&](std::function<void(json&)> change) {
    json record = good;
    change(record);
    return Protect(record.dump());
  };
  std::vector<uint8_t> random(262145);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 7919);
  struct Case {
    char const* name;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"empty", {}},
      {"262145 bytes", random},
      {"another entropy", Protect(good.dump(), "brisolet.tamarix.harbor-quills.q5")},
      {"v 2", changed([](json& r) { r["v"] = 2; })},
      {"v a string", changed([](json& r) { r["v"] = "1"; })},
      {"negative nextUpdate", changed([](json& r) { r["nextUpdate"] = -1; })},
      {"highBuild 2^63", changed([](json& r) { r["highBuild"] = json::parse("9223372036854775808"); })},
      {"201 ids", changed([](json& r) { for (int i = 0; i < 201; ++i) r["seen"].push_back("id" + std::to_string(i)); })},
      {"an empty id", changed([](json& r) { r["seen"].push_back(""); })},
      {"an id of 81 scalars", changed([](json& r) { r["seen"].push_back(std::string(81, 'i')); })},
      {"an update of 65537 bytes", changed([](json& r) { r["update"] = std::string(65537, 'u'); })},
      {"notices a number", changed([](json& r) { r["notices"] = 0; })},
      {"a missing member", changed([](json& r) { r.erase("highNoticeIssued"); })},
      {"not JSON", Protect("{\"v\":1")},
  };
  for (Case const& c : cases) {
    makeChain();
    WriteBytes(file, c.bytes);
    EXPECT_ANY_THROW(impl.init()) << c.name;
    EXPECT_EQ(ReadBytes(file), c.bytes) << c.name;
    EXPECT_EQ(ListFolder(folder), std::vector<std::wstring>{L"state.dpapi"}) << c.name;
  }
}

TEST_F(StateFile, AFolderOrALinkInTheChainFailsInit) {
  makeChain();
  ASSERT_TRUE(CreateDirectoryW(file.c_str(), nullptr));
  EXPECT_ANY_THROW(impl.init());
  RemoveTree(local / L"Wendrake");

  ScratchFolder elsewhere(L"release-elsewhere");
  std::wstring path = local.path();
  for (wchar_t const* level : kReleaseLevels) {
    path += L"\\";
    path += level;
    ASSERT_TRUE(HostDirectoryLink(elsewhere.path(), path)) << path;
    EXPECT_ANY_THROW(impl.init()) << path;
    HostRemoveLink(path);
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  }
  EXPECT_TRUE(ListFolder(elsewhere.path()).empty());

  // The local data folder itself must be a plain directory too.
  RemoveTree(local / L"Wendrake");
  ScratchFolder outer(L"release-outer");
  ASSERT_TRUE(HostDirectoryLink(local.path(), outer / L"link"));
  Manager::Impl linked{10, "0.1.3", [](Event) {}, release::ScratchSeams(outer / L"link")};
  EXPECT_ANY_THROW(linked.init());
  HostRemoveLink(outer / L"link");
}

TEST_F(StateFile, TwoHundredIdsLoadAndUnknownMembersSurviveASave) {
  json record = detail::defaultState();
  for (int i = 0; i < 200; ++i) record["seen"].push_back(std::string(80, static_cast<char>('a' + i % 26)) + "");
  record["seen"][0] = "中文的公告编号";
  record["x"] = {{"kept", true}};
  record["nextUpdate"] = json::parse("9223372036854775807");
  writeRecord(record);
  impl.init();
  EXPECT_EQ(impl.state, record);

  impl.state["highBuild"] = 12;
  impl.save();
  json const saved = json::parse(Unprotect(ReadBytes(file)).text);
  EXPECT_EQ(saved["x"], record["x"]);
  EXPECT_EQ(saved["highBuild"], 12);
  EXPECT_EQ(ListFolder(folder), std::vector<std::wstring>{L"state.dpapi"});
}

TEST_F(StateFile, SaveWritesTheCompactSortedRecordUnderItsDescription) {
  impl.init();
  impl.state["seen"] = {"公告"};
  impl.state["nextNotices"] = 1800000000;
  impl.save();
  Unprotected const stored = Unprotect(ReadBytes(file));
  EXPECT_EQ(stored.description, L"Wendrake release state v1");
  EXPECT_EQ(stored.text,
            "{\"highBuild\":0,\"highNoticeIssued\":0,\"highUpdateIssued\":0,\"nextNotices\":1800000000,"
            "\"nextUpdate\":0,\"notices\":\"\",\"seen\":[\"公告\"],\"update\":\"\",\"v\":1}");

  // And the next start reads it back.
  Manager::Impl again{10, "0.1.3", [](Event) {}, release::ScratchSeams(local.path())};
  again.init();
  EXPECT_EQ(again.state, impl.state);
}

TEST_F(StateFile, AnOversizeRecordKeepsTheOldFileAndLeavesNoTemporaryFile) {
  impl.init();
  impl.save();
  std::vector<uint8_t> const before = ReadBytes(file);
  impl.state["update"] = std::string(kMaxStateText, 'u');
  EXPECT_THROW(impl.save(), detail::Failure);
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_EQ(ListFolder(folder), std::vector<std::wstring>{L"state.dpapi"});

  impl.state = json::array();
  EXPECT_THROW(impl.save(), std::runtime_error);
  EXPECT_EQ(ReadBytes(file), before);
}

// A name that is already taken is never written or deleted by the one who found it taken.
TEST_F(StateFile, WriteFileNeverTouchesAnExistingFile) {
  ScratchFolder place(L"release-write");
  std::wstring const path = place / L"taken";
  WriteBytes(path, {1, 2, 3});
  bool created = true;
  EXPECT_THROW(detail::writeFile(path, "new", &created), detail::Failure);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{1, 2, 3}));

  detail::writeFile(place / L"fresh", "new", &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadBytes(place / L"fresh"), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST(ReleaseHelpers, WideAndRandomSuffix) {
  EXPECT_EQ(detail::wide(""), L"");
  EXPECT_EQ(detail::wide("v1 公告"), L"v1 公告");
  EXPECT_THROW(detail::wide("\xC0\x80"), detail::Failure);
  std::string const a = detail::randomSuffix();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, detail::randomSuffix());
}

// A copy of the probe program beside a chosen libsodium.dll (or none) reports what the release
// binding made of it.
TEST(ReleaseSodium, LoadsOnlyAUsableLibsodiumAndChecksTheSignature) {
  std::wstring const bin = ProgramDirectory();
  std::string const payload = release::Manifest(1800000000).dump();
  std::string const good = release::Envelope(payload);
  json flipped = json::parse(good);
  std::string changed = payload;
  changed[5] ^= 0x01;
  flipped["payload"] = wendrake::services::protocol::base64(changed.data(), changed.size());

  struct Case {
    char const* name;
    std::wstring dll;
    std::string out;
  } const cases[] = {
      {"forwarder", bin + L"\\libsodium.dll",
       "sodium ok\ngood.json ok " + std::to_string(payload.size()) + "\nflipped.json signature\n"},
      {"none", L"", "sodium failure\n"},
      {"without verify", bin + L"\\sodium_stubs\\sodium_stub_without_verify.dll", "sodium failure\n"},
      {"init fails", bin + L"\\sodium_stubs\\sodium_stub_init_fails.dll", "sodium failure\n"},
  };
  for (Case const& c : cases) {
    ScratchFolder place(L"release-sodium");
    ASSERT_TRUE(CopyFileW((bin + L"\\release_sodium_probe.exe").c_str(), (place / L"probe.exe").c_str(), FALSE));
    if (!c.dll.empty()) ASSERT_TRUE(CopyFileW(c.dll.c_str(), (place / L"libsodium.dll").c_str(), FALSE)) << c.name;
    WriteBytes(place / L"good.json", std::vector<uint8_t>(good.begin(), good.end()));
    std::string const bad = flipped.dump();
    WriteBytes(place / L"flipped.json", std::vector<uint8_t>(bad.begin(), bad.end()));
    SetCurrentDirectoryW(place.path().c_str());
    ProgramRun const run = RunProgram(place / L"probe.exe", L"good.json flipped.json");
    SetCurrentDirectoryW(bin.c_str());
    EXPECT_EQ(run.exitCode, 0u) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name << run.err;
  }
}

}  // namespace
