// libsodium binding, the protected-file store and the device identity, under Wine in the test prefix.
// Wine can make neither a file-level reparse point nor a second user, so readProtected's own
// reparse-point check and DPAPI's refusal of another user's file are not exercised here; directory
// links made on the host are.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/hex.h"
#include "services/client_impl.h"
#include "services/failure.h"
#include "services/folder_security.h"
#include "services/protected_file.h"
#include "services/sensitive.h"
#include "services/sodium.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::detail;
using wendrake::services::Client;
using namespace wendrake::testing;

// The user message of the Failure that `action` throws; "" when it returns, "other" for any other
// exception.
template <typename Action>
std::wstring MessageOf(Action&& action) {
  try {
    action();
    return L"";
  } catch (Failure const& failure) {
    return failure.message;
  } catch (...) {
    return L"other";
  }
}

std::vector<uint8_t> Bytes(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool NoTemporaryFiles(std::wstring const& folder) {
  std::vector<std::wstring> const names = ListFolder(folder);
  return std::none_of(names.begin(), names.end(),
                      [](std::wstring const& name) { return name.find(L".tmp-") != std::wstring::npos; });
}

class ProtectedFiles : public ::testing::Test {
 protected:
  Sodium sodium;
  ScratchFolder folder{L"protected"};
  std::wstring const path = folder / L"data.dpapi";
};

TEST_F(ProtectedFiles, RoundTripsEveryAllowedSize) {
  ASSERT_TRUE(sodium.loaded());
  for (size_t size : {size_t{1}, size_t{104}, kMaxProtectedPlaintext}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    writeProtected(path, data.data(), data.size(), /*replace=*/true, sodium);
    Sensitive const plain = readProtected(path);
    ASSERT_EQ(plain.size(), size);
    EXPECT_EQ(std::memcmp(plain.data(), data.data(), size), 0);
    if (size >= 16) {
      // Only DPAPI output is stored, never the plaintext.
      std::vector<uint8_t> const stored = ReadBytes(path);
      EXPECT_EQ(std::search(stored.begin(), stored.end(), data.begin(), data.begin() + 16), stored.end());
    }
  }
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::wstring>{L"data.dpapi"});
}

TEST_F(ProtectedFiles, RefusesEmptyAndOversizePlaintextWithoutWritingAnything) {
  std::vector<uint8_t> const data(kMaxProtectedPlaintext + 1, 'x');
  EXPECT_EQ(MessageOf([&] { writeProtected(path, data.data(), 0, true, sodium); }), kStorageMessage);
  EXPECT_EQ(MessageOf([&] { writeProtected(path, data.data(), data.size(), true, sodium); }), kStorageMessage);
  EXPECT_TRUE(ListFolder(folder.path()).empty());
}

TEST_F(ProtectedFiles, WithoutReplaceKeepsTheExistingFile) {
  std::string const first = "first";
  std::string const second = "second";
  writeProtected(path, first.data(), first.size(), /*replace=*/false, sodium);
  std::vector<uint8_t> const original = ReadBytes(path);

  EXPECT_EQ(MessageOf([&] { writeProtected(path, second.data(), second.size(), /*replace=*/false, sodium); }),
            kStorageMessage);
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_TRUE(NoTemporaryFiles(folder.path()));

  writeProtected(path, second.data(), second.size(), /*replace=*/true, sodium);
  Sensitive const plain = readProtected(path);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.data()), plain.size()), second);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::wstring>{L"data.dpapi"});
}

TEST_F(ProtectedFiles, AWriteIntoAMissingFolderFailsCleanly) {
  std::string const data = "data";
  EXPECT_EQ(MessageOf([&] { writeProtected(folder / L"missing\\data.dpapi", data.data(), data.size(), true, sodium); }),
            kStorageMessage);
  EXPECT_TRUE(ListFolder(folder.path()).empty());
}

TEST_F(ProtectedFiles, RefusesFilesOfBadSizeOrContentAndLeavesThemInPlace) {
  std::string const data = "isolated DPAPI fixture";
  writeProtected(path, data.data(), data.size(), true, sodium);
  std::vector<uint8_t> const good = ReadBytes(path);
  ASSERT_GT(good.size(), 100u);

  // Wine's DPAPI ignores changes to the blob's header and description bytes: the changes below hit the
  // version field, the ciphertext and the MAC, which it does check.
  std::vector<uint8_t> firstByte = good;
  firstByte[0] ^= 0xFF;
  std::vector<uint8_t> ciphertext = good;
  ciphertext[good.size() - 40] ^= 0x01;
  std::vector<uint8_t> mac = good;
  mac.back() ^= 0x80;
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);

  struct Case {
    char const* name;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"empty", {}},
      {"65537 bytes", std::vector<uint8_t>(kMaxProtectedFile + 1, 0x41)},
      {"65536 bytes of noise", std::vector<uint8_t>(kMaxProtectedFile, 0x41)},
      {"first byte", firstByte},
      {"ciphertext", ciphertext},
      {"mac", mac},
      {"truncated", truncated},
  };
  for (Case const& c : cases) {
    WriteBytes(path, c.bytes);
    EXPECT_EQ(MessageOf([&] { readProtected(path); }), kStorageMessage) << c.name;
    EXPECT_EQ(ReadBytes(path), c.bytes) << c.name;
  }

  EXPECT_EQ(MessageOf([&] { readProtected(folder / L"missing.dpapi"); }), kStorageMessage);
  ASSERT_TRUE(CreateDirectoryW((folder / L"folder.dpapi").c_str(), nullptr));
  EXPECT_EQ(MessageOf([&] { readProtected(folder / L"folder.dpapi"); }), kStorageMessage);
}

TEST_F(ProtectedFiles, ExistsTellsPlainFilesFromEverythingElse) {
  WriteBytes(folder / L"file", Bytes("x"));
  ASSERT_TRUE(CreateDirectoryW((folder / L"directory").c_str(), nullptr));
  ASSERT_TRUE(HostDirectoryLink(folder / L"directory", folder / L"link"));

  EXPECT_TRUE(exists(folder / L"file"));
  EXPECT_FALSE(exists(folder / L"missing"));
  EXPECT_FALSE(exists(folder / L"missing\\file"));
  EXPECT_EQ(MessageOf([&] { exists(folder / L"directory"); }), kStorageMessage);
  EXPECT_EQ(MessageOf([&] { exists(folder / L"link"); }), kStorageMessage);
}

TEST(Sodium, SignsTheRfc8032VectorAndDrawsHexNonces) {
  Sodium const sodium;
  ASSERT_TRUE(sodium.loaded());
  EXPECT_NO_THROW(sodium.require());

  std::array<uint8_t, 32> seed{};
  std::string const secret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(std::stoi(secret.substr(i * 2, 2), nullptr, 16));
  std::array<uint8_t, 64> const signature = sodium.sign("", seed);
  EXPECT_EQ(wendrake::common::lower_hex(signature.data(), signature.size()),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
            "95bbe24655141438e7a100b");

  std::string const message = "wendrake-cloud-v1\nPOST\n/v1/learning\n0";
  std::array<uint8_t, 64> const signed_ = sodium.sign(message, seed);
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  ASSERT_EQ(sodium.crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data()), 0);
  EXPECT_EQ(sodium.crypto_sign_verify_detached(signed_.data(), reinterpret_cast<unsigned char const*>(message.data()),
                                               message.size(), publicKey.data()),
            0);

  std::string const first = sodium.nonce();
  std::string const second = sodium.nonce();
  for (std::string const& nonce : {first, second}) {
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  }
  EXPECT_NE(first, second);
}

TEST(Sensitive, KeepsItsBytesAcrossGrowthAndMoves) {
  Sensitive buffer;
  EXPECT_TRUE(buffer.empty());
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string const piece(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
    buffer.append(piece.data(), piece.size());
    expected += piece;
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_GE(buffer.capacity(), buffer.size());
  EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);

  Sensitive moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), expected.size());
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// The services folder of the prefix's user, emptied before and after each test.
class Identity : public ::testing::Test {
 protected:
  Identity() {
    wendrake::common::CoTaskPointer<wchar_t*> known;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, known.put()))) throw std::runtime_error("no folder");
    local_ = known.get();
    services_ = local_ + L"\\Wendrake\\Windows\\Services";
    folder_ = services_ + L"\\v1";
    RemoveTree(services_);
  }
  ~Identity() override { RemoveTree(services_); }

  std::wstring keyPath() const { return folder_ + L"\\identity.dpapi"; }

  void makeFolder() {
    Client::Impl const impl;
    ASSERT_EQ(impl.startupError, L"");
    ASSERT_EQ(impl.folder, folder_);
  }

  void writeIdentity(std::string const& plain) {
    RemoveTree(services_);
    makeFolder();
    writeProtected(keyPath(), plain.data(), plain.size(), /*replace=*/true, sodium_);
  }

  static std::string Plaintext(std::string const& id, std::string const& seed) { return "WDRWKEY1" + id + seed; }

  Sodium sodium_;
  std::wstring local_;
  std::wstring services_;
  std::wstring folder_;
  std::string const id_ = std::string(32, 'a') + std::string(32, '7');
  std::string const seed_ = std::string(16, '\x01') + std::string(16, '\xfe');
};

TEST_F(Identity, IsCreatedOnFirstNeedAndSharedAfterwards) {
  std::string deviceId;
  std::array<uint8_t, 32> seed{};
  {
    Client::Impl impl;
    EXPECT_EQ(impl.startupError, L"");
    EXPECT_EQ(impl.folder, folder_);
    EXPECT_EQ(impl.keyPath(), keyPath());
    EXPECT_FALSE(impl.keyLoaded);
    EXPECT_FALSE(exists(keyPath()));

    impl.ensureKey();
    EXPECT_TRUE(impl.keyLoaded);
    ASSERT_EQ(impl.deviceId.size(), 64u);
    EXPECT_EQ(impl.deviceId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(impl.seed, seed);
    deviceId = impl.deviceId;
    seed = impl.seed;
    impl.ensureKey();
    EXPECT_EQ(impl.deviceId, deviceId);
  }
  EXPECT_EQ(ListFolder(folder_), std::vector<std::wstring>{L"identity.dpapi"});

  Sensitive const plain = readProtected(keyPath());
  ASSERT_EQ(plain.size(), 104u);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.data()), 72), "WDRWKEY1" + deviceId);
  EXPECT_EQ(std::memcmp(plain.data() + 72, seed.data(), 32), 0);

  Client::Impl const second;
  EXPECT_TRUE(second.keyLoaded);
  EXPECT_EQ(second.deviceId, deviceId);
  EXPECT_EQ(second.seed, seed);
}

TEST_F(Identity, LoadsAWellFormedFile) {
  writeIdentity(Plaintext(id_, seed_));
  Client::Impl impl;
  EXPECT_EQ(impl.startupError, L"");
  EXPECT_TRUE(impl.keyLoaded);
  EXPECT_EQ(impl.deviceId, id_);
  EXPECT_EQ(std::memcmp(impl.seed.data(), seed_.data(), 32), 0);
  EXPECT_NO_THROW(impl.ensureKey());
}

TEST_F(Identity, AMalformedFileIsAPermanentStorageFailure) {
  std::string upper = id_;
  upper[10] = 'A';
  std::string notHex = id_;
  notHex[63] = 'g';
  struct Case {
    char const* name;
    std::string plain;
  } const cases[] = {
      {"103 bytes", Plaintext(id_, seed_).substr(0, 103)},
      {"105 bytes", Plaintext(id_, seed_) + "x"},
      {"magic", "WDRWKEY2" + id_ + seed_},
      {"upper-case id", Plaintext(upper, seed_)},
      {"non-hex id", Plaintext(notHex, seed_)},
  };
  for (Case const& c : cases) {
    writeIdentity(c.plain);
    std::vector<uint8_t> const stored = ReadBytes(keyPath());
    Client::Impl impl;
    EXPECT_EQ(impl.startupError, kStorageMessage) << c.name;
    EXPECT_FALSE(impl.keyLoaded) << c.name;
    EXPECT_EQ(impl.deviceId, "") << c.name;
    EXPECT_EQ(MessageOf([&] { impl.requireReady(); }), kStorageMessage) << c.name;
    EXPECT_EQ(MessageOf([&] { impl.ensureKey(); }), kStorageMessage) << c.name;
    EXPECT_EQ(ReadBytes(keyPath()), stored) << c.name;
  }
}

TEST_F(Identity, AFolderOrLinkInPlaceOfTheChainFails) {
  // identity.dpapi as a folder.
  makeFolder();
  ASSERT_TRUE(CreateDirectoryW(keyPath().c_str(), nullptr));
  {
    Client::Impl const impl;
    EXPECT_EQ(impl.startupError, kStorageMessage);
  }
  RemoveTree(services_);

  // A level of the chain that is a file.
  makeFolder();
  RemoveTree(folder_);
  WriteBytes(folder_, Bytes("not a folder"));
  {
    Client::Impl const impl;
    EXPECT_EQ(impl.startupError, kStorageMessage);
    EXPECT_EQ(impl.folder, L"");
  }
  RemoveTree(services_);

  // A level of the chain that is a directory link.
  ScratchFolder elsewhere(L"elsewhere");
  for (std::wstring const& level : {services_, folder_}) {
    makeFolder();
    RemoveTree(level);
    ASSERT_TRUE(HostDirectoryLink(elsewhere.path(), level));
    {
      Client::Impl const impl;
      EXPECT_EQ(impl.startupError, kStorageMessage);
      EXPECT_EQ(impl.folder, L"");
    }
    RemoveTree(services_);
  }
  EXPECT_TRUE(ListFolder(elsewhere.path()).empty());
}

TEST_F(Identity, TheLoserOfACreationRaceAdoptsTheWinnersFile) {
  Client::Impl impl;
  ASSERT_EQ(impl.startupError, L"");
  // Another process created the identity after this one found none.
  writeProtected(keyPath(), Plaintext(id_, seed_).data(), 104, /*replace=*/false, sodium_);
  std::vector<uint8_t> const winner = ReadBytes(keyPath());

  impl.createKey();
  EXPECT_TRUE(impl.keyLoaded);
  EXPECT_EQ(impl.deviceId, id_);
  EXPECT_EQ(std::memcmp(impl.seed.data(), seed_.data(), 32), 0);
  EXPECT_EQ(ReadBytes(keyPath()), winner);
  EXPECT_EQ(ListFolder(folder_), std::vector<std::wstring>{L"identity.dpapi"});
}

TEST_F(Identity, AFailedCreationLeavesNoIdentityBehind) {
  Client::Impl impl;
  ASSERT_EQ(impl.startupError, L"");
  RemoveTree(folder_);

  EXPECT_EQ(MessageOf([&] { impl.ensureKey(); }), kStorageMessage);
  EXPECT_FALSE(impl.keyLoaded);
  EXPECT_EQ(impl.deviceId, "");
  EXPECT_EQ(impl.seed, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(GetFileAttributesW(folder_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Identity, TheFolderGetsTheTwoEntryAccessList) {
  wendrake::common::KernelHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user.data(), size, &size));
  PSID const sid = reinterpret_cast<TOKEN_USER const*>(user.data())->User.Sid;
  wendrake::common::LocalPointer<wchar_t*> sidText;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, sidText.put()));
  // Wine keeps access lists but loses the protected flag: the descriptor passed is what is checked.
  EXPECT_EQ(folderSddl(sidText.get()), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + std::wstring(sidText.get()) + L")");

  makeFolder();
  // An existing v1 folder with a wider list is brought back to the two entries.
  wendrake::common::LocalPointer<PSECURITY_DESCRIPTOR> wide;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, wide.put(),
                                                                   nullptr));
  ASSERT_TRUE(SetFileSecurityW(folder_.c_str(), DACL_SECURITY_INFORMATION, wide.get()));
  makeFolder();

  BYTE constexpr inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_EQ(StoredAccess(folder_), (std::vector<AccessEntry>{
                                       {ACCESS_ALLOWED_ACE_TYPE, inherited, FILE_ALL_ACCESS, L"S-1-5-18"},
                                       {ACCESS_ALLOWED_ACE_TYPE, inherited, FILE_ALL_ACCESS, sidText.get()},
                                   }));
}

// A copy of the probe program beside a chosen libsodium.dll (or none) reports what it loaded.
TEST_F(Identity, AMissingOrUnusableLibsodiumIsReportedOnUse) {
  std::wstring const bin = ProgramDirectory();
  struct Case {
    char const* name;
    std::wstring dll;  // empty: no libsodium.dll
    std::string loaded;
  } const cases[] = {
      {"shipped", bin + L"\\libsodium.dll", "1"},
      {"none", L"", "0"},
      {"without verify", bin + L"\\sodium_stubs\\sodium_stub_without_verify.dll", "0"},
      {"init fails", bin + L"\\sodium_stubs\\sodium_stub_init_fails.dll", "0"},
  };
  std::string const sodiumMessage = "\xE7\xBC\xBA\xE5\xB0\x91\xE5\x8F\xAF\xE4\xBF\xA1\xE7\x9A\x84\xE5\xAE\x89\xE5\x85\xA8"
                                    "\xE7\xBB\x84\xE4\xBB\xB6\xEF\xBC\x8C\xE8\xAF\xB7\xE4\xBD\xBF\xE7\x94\xA8\xE5\x8C\x85"
                                    "\xE5\x90\xAB libsodium.dll \xE7\x9A\x84\xE5\xAE\x8C\xE6\x95\xB4\xE5\xAE\x89\xE8\xA3"
                                    "\x85\xE5\x8C\x85\xE3\x80\x82";
  for (Case const& c : cases) {
    ScratchFolder place(L"sodium-probe");
    ASSERT_TRUE(CopyFileW((bin + L"\\sodium_probe.exe").c_str(), (place / L"sodium_probe.exe").c_str(), FALSE));
    if (!c.dll.empty()) {
      ASSERT_TRUE(CopyFileW(c.dll.c_str(), (place / L"libsodium.dll").c_str(), FALSE)) << c.name;
    }
    ProgramRun const run = RunProgram(place / L"sodium_probe.exe");
    EXPECT_EQ(run.exitCode, 0u) << c.name;
    std::string const ready = c.loaded == "1" ? "ok" : sodiumMessage;
    EXPECT_EQ(run.out, "loaded " + c.loaded + "\nstartup \nready " + ready + "\nkey " + ready + "\n") << c.name;
    RemoveTree(services_);
  }
}

}  // namespace
