// WendrakeSecurityCheck as a user runs it: copies of the program beside a chosen libsodium.dll, with
// its own temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "tools/WendrakeSecurityCheck/hex.h"

namespace {

using namespace wendrake::testing;

// Exact standard-output line of a passing run.
constexpr char kPassed[] = "Windows libsodium and DPAPI checks passed\n";
// The failure line goes to standard error and is searched for there, not compared whole.
constexpr char kFailed[] = "Windows security runtime checks failed (no secrets logged)\n";

struct Arrangement {
  char const* name;
  std::wstring dll;  // copied as libsodium.dll; empty for none
  bool temporaryFolder;
  bool passes;
};

TEST(SecurityCheck, PassesOnlyWithAWorkingLibsodiumAndTemporaryFolder) {
  std::wstring const bin = ProgramDirectory();
  Arrangement const setups[] = {
      {"shipped", bin + L"\\libsodium.dll", true, true},
      {"no libsodium", L"", true, false},
      {"without verify", bin + L"\\sodium_stubs\\sodium_stub_without_verify.dll", true, false},
      {"init fails", bin + L"\\sodium_stubs\\sodium_stub_init_fails.dll", true, false},
      {"no temporary folder", bin + L"\\libsodium.dll", false, false},
  };
  for (Arrangement const& setup : setups) {
    // Each arrangement gets its own scratch folder, so no DLL or leftover file carries over from
    // one case to the next.
    ScratchFolder place(L"security-check");
    ASSERT_TRUE(CopyFileW((bin + L"\\WendrakeSecurityCheck.exe").c_str(), (place / L"WendrakeSecurityCheck.exe").c_str(),
                          FALSE));
    if (!setup.dll.empty()) {
      ASSERT_TRUE(CopyFileW(setup.dll.c_str(), (place / L"libsodium.dll").c_str(), FALSE));
    }
    std::wstring const temp = place / L"temp";
    if (setup.temporaryFolder) {
      ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    }

    // TMP and TEMP point at the temp path even when it was not created, so the program cannot fall
    // back to another temporary folder.
    ProgramRun const run =
        RunProgram(place / L"WendrakeSecurityCheck.exe", L"--ignored argument", {{L"TMP", temp}, {L"TEMP", temp}});
    if (setup.passes) {
      EXPECT_EQ(run.exitCode, 0u) << setup.name;
      EXPECT_EQ(run.out, kPassed) << setup.name;
      EXPECT_EQ(run.err.find(kFailed), std::string::npos) << setup.name;
    } else {
      EXPECT_EQ(run.exitCode, 1u) << setup.name;
      // A failing run must write nothing at all to standard output.
      EXPECT_EQ(run.out, "") << setup.name;
      EXPECT_NE(run.err.find(kFailed), std::string::npos) << setup.name;
    }
    // Nothing is left behind in the temporary folder, and nothing goes anywhere else.
    EXPECT_TRUE(ListFolder(temp).empty()) << setup.name;
    // Only the program, the copied DLL if any and the temp folder if made may be in the folder:
    // for example, two entries for "no libsodium".
    EXPECT_EQ(ListFolder(place.path()).size(), (setup.dll.empty() ? 1u : 2u) + (setup.temporaryFolder ? 1u : 0u))
        << setup.name;
  }
}

TEST(SecurityCheck, DecodesItsFixturesStrictly) {
  using wendrake::security_check::detail::decodeHex;
  EXPECT_EQ(decodeHex(""), std::vector<uint8_t>{});
  // Both cases of hex digits are accepted.
  EXPECT_EQ(decodeHex("00ff7Fa0"), (std::vector<uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  // Refused: a non-hex digit, whitespace at either end, a sign, a 0x prefix and an odd digit
  // count.
  for (char const* bad : {"0g", " f", "+f", "-1", "f ", "0x", "abc"}) {
    EXPECT_THROW(decodeHex(bad), std::runtime_error) << bad;
  }
}

}  // namespace
