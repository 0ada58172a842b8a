// WendrakeRuntimeCheck as a user runs it: an installation folder laid out for each case (the program, the
// input-method library, a rime.dll and Resources\), its whole output and exit code, and a temporary folder
// of its own that must be empty again afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <rime_api.h>

#include "tests/support/test_support.h"

namespace {

using namespace wendrake::testing;

// The labels in the order the program prints them; index i here matches mark i in Expected.
char const* const kLabels[14] = {
    "x64 Windows host",
    "TSF DLL loads (does not register or prove keyboard activation)",
    "TSF COM exports",
    "offline English glossary opens",
    "offline hello definition",
    "offline learning definition",
    "unknown word is not fabricated",
    "official Rime runtime loads",
    "Rime API matches",
    "isolated Rime session",
    "shipped Chinese schema opens",
    "nihao produces hello candidate",
    "space commits hello in isolated engine",
    "isolated diagnostic data removed",
};

// None stands for a run that stops early and prints no summary at all.
enum class Summary { None, Passed, Failed };

// The expected output: one mark per check, 'P' for PASS, 'F' for FAIL, '-' for a line that is absent.
std::string Expected(char const (&marks)[15], Summary summary) {
  std::string out;
  // marks holds 14 marks plus the terminating NUL of the string literal, which is why the array
  // has 15 elements.
  for (int i = 0; i < 14; ++i) {
    if (marks[i] == '-') continue;
    out += marks[i] == 'P' ? "PASS " : "FAIL ";
    out += kLabels[i];
    out += '\n';
  }
  if (summary != Summary::None) {
    // A blank line separates the check lines from the summary, as in Report::finish.
    out += summary == Summary::Passed ? "\nOffline runtime checks passed. " : "\nRuntime checks failed. ";
    out += "Real Notepad/WeChat/WPS typing and installation still require acceptance.\n";
  }
  return out;
}

enum class Rime { Shipped, None, Fake, WithoutApi };
enum class Glossary { Shipped, WithoutLearn, None };

// The defaults describe a complete installation; each case overrides a single field with a
// designated initializer.
struct Layout {
  bool ime = true;
  Rime rime = Rime::Shipped;
  Glossary glossary = Glossary::Shipped;
  bool schema = true;
};

void Copy(std::wstring const& from, std::wstring const& to) {
  // An ASSERT inside a void helper returns only from Copy, but its failure is still recorded
  // against the test.
  ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << std::filesystem::path(from).string();
}

// An installation folder below a scratch folder, with an empty temporary folder beside it.
class Installation {
 public:
  // Builds the install folder, its Resources folder and a sibling temp folder under a fresh
  // scratch folder.
  Installation(char const* name, Layout const& layout)
      : place_(L"runtime-check-" + std::filesystem::path(name).wstring()) {
    std::wstring const bin = ProgramDirectory();
    std::wstring const folder = this->folder();
    // CreateDirectoryW fails on a folder that already exists, so a leftover from an earlier run
    // shows up here.
    EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW(temporary().c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW((folder + L"\\Resources").c_str(), nullptr));
    Copy(bin + L"\\WendrakeRuntimeCheck.exe", folder + L"\\WendrakeRuntimeCheck.exe");
    if (layout.ime) Copy(bin + L"\\WendrakeIme.dll", folder + L"\\WendrakeIme.dll");
    switch (layout.rime) {
      case Rime::Shipped: Copy(bin + L"\\rime.dll", folder + L"\\rime.dll"); break;
      case Rime::Fake: Copy(bin + L"\\fake_rime\\rime.dll", folder + L"\\rime.dll"); break;
      // A library that loads but publishes no rime_get_api.
      case Rime::WithoutApi: Copy(bin + L"\\WendrakeIme.dll", folder + L"\\rime.dll"); break;
      case Rime::None: break;
    }
    std::wstring const glossary = folder + L"\\Resources\\cedict.tsv";
    if (layout.glossary == Glossary::Shipped) Copy(bin + L"\\Resources\\cedict.tsv", glossary);
    if (layout.glossary == Glossary::WithoutLearn) {
      // Two lines with no entry for 学习, so only the learning-definition check fails while the
      // glossary still opens.
      std::string const lines = "你好\thello; hi\n再见\tgoodbye; see you again\n";
      WriteBytes(glossary, std::vector<uint8_t>(lines.begin(), lines.end()));
    }
    // The Rime data is always copied; the no-schema case deletes from this copy afterwards.
    std::filesystem::copy(std::filesystem::path(bin) / L"Resources" / L"rime",
                          std::filesystem::path(folder) / L"Resources" / L"rime",
                          std::filesystem::copy_options::recursive);
    if (!layout.schema) {
      // Both the source and the compiled copy are removed, so nothing is left that could supply
      // the schema.
      for (wchar_t const* name : {L"\\Resources\\rime\\quivelin_pinyin.schema.yaml",
                                  L"\\Resources\\rime\\build\\quivelin_pinyin.schema.yaml"}) {
        EXPECT_TRUE(DeleteFileW((folder + name).c_str()));
      }
    }
  }

  std::wstring folder() const { return place_ / L"install"; }
  std::wstring temporary() const { return place_ / L"temp"; }

  // TMP and TEMP are pointed at the chosen folder, so GetTempPathW inside the program returns it
  // and the diagnostic folder is made there.
  ProgramRun run(std::vector<std::pair<std::wstring, std::wstring>> environment = {},
                 std::wstring const& temporaryFolder = {}) const {
    std::wstring const temp = temporaryFolder.empty() ? temporary() : temporaryFolder;
    environment.push_back({L"TMP", temp});
    environment.push_back({L"TEMP", temp});
    // The program's wmain takes no arguments, so the argument passed here must change nothing.
    return RunProgram(folder() + L"\\WendrakeRuntimeCheck.exe", L"--ignored argument", environment);
  }

 private:
  ScratchFolder place_;
};

struct Case {
  char const* name;
  Layout layout;
  char marks[15];
  Summary summary;
};

TEST(RuntimeCheck, ReportsEachInstallationFolderExactly) {
  // Example: in no-ime the failed load at index 1 skips the COM-exports line, giving "-" at index
  // 2. In no-schema the two typing lines are absent, but the removal check at index 13 still
  // passes.
  Case const cases[] = {
      {"complete", {}, "PPPPPPPPPPPPPP", Summary::Passed},
      {"no-ime", {.ime = false}, "PF-PPPPPPPPPPP", Summary::Failed},
      {"no-rime", {.rime = Rime::None}, "PPPPPPPF------", Summary::None},
      {"no-rime-api", {.rime = Rime::WithoutApi}, "PPPPPPPPF-----", Summary::None},
      {"glossary-without-learn", {.glossary = Glossary::WithoutLearn}, "PPPPPFPPPPPPPP", Summary::Failed},
      {"no-glossary", {.glossary = Glossary::None}, "PPPFFFPPPPPPPP", Summary::Failed},
      // librime selects an unknown schema all the same; the check must still see that it has no data.
      {"no-schema", {.schema = false}, "PPPPPPPPPPF--P", Summary::Failed},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Installation const installation(c.name, c.layout);
    ProgramRun const run = installation.run();
    EXPECT_EQ(run.out, Expected(c.marks, c.summary));
    // Exit 0 goes only with the passed summary; a failed summary and an early stop both give 1.
    EXPECT_EQ(run.exitCode, c.summary == Summary::Passed ? 0u : 1u);
    // The diagnostic folder must be removed on every path, so the temp folder ends up empty.
    EXPECT_TRUE(ListFolder(installation.temporary()).empty());
  }
}

// A temporary folder that cannot be made ends the run before librime is started.
TEST(RuntimeCheck, StopsWithoutATemporaryFolder) {
  Installation const installation("no-temporary-folder", {});
  // The temporary folder lies below WendrakeIme.dll, which is a file, so it cannot be made and the
  // run stops after the first nine lines.
  ProgramRun const run = installation.run({}, installation.folder() + L"\\WendrakeIme.dll\\temp");
  EXPECT_EQ(run.out, Expected("PPPPPPPPP-----", Summary::None));
  EXPECT_EQ(run.exitCode, 1u);
}

// A table that lacks an entry the check calls gets no call at all: no session, no schema, and the
// temporary folder is still removed.
TEST(RuntimeCheck, CallsNothingInAnIncompleteRimeTable) {
  // The fake rime.dll's table is shaped by the WENDRAKE_FAKE_RIME_* variables each row below sets.
  Installation const installation("fake-rime", {.rime = Rime::Fake});
  auto const offset = [](size_t value) { return std::to_wstring(value); };
  // config_get_string is the last entry TableComplete checks, so the table limits are measured
  // against it.
  size_t const last = offsetof(RimeApi, config_get_string);
  struct Table {
    char const* name;
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    char marks[15];
    Summary summary;
  };
  std::vector<Table> tables = {
      // The stand-in converts nothing, so only the checks after the keys fail.
      {"complete", {}, "PPPPPPPPPPPFFP", Summary::Failed},
      {"ends with the last entry", {{L"WENDRAKE_FAKE_RIME_DATA_SIZE", offset(last + sizeof(void*) - sizeof(int))}},
       "PPPPPPPPPPPFFP", Summary::Failed},
      {"no table", {{L"WENDRAKE_FAKE_RIME_NULL_TABLE", L"1"}}, "PPPPPPPPF-----", Summary::None},
      {"empty", {{L"WENDRAKE_FAKE_RIME_DATA_SIZE", L"0"}}, "PPPPPPPPFFF--P", Summary::Failed},
      {"ends inside select_schema",
       {{L"WENDRAKE_FAKE_RIME_DATA_SIZE", offset(offsetof(RimeApi, select_schema) + 1 - sizeof(int))}},
       "PPPPPPPPFFF--P", Summary::Failed},
      {"ends inside the last entry", {{L"WENDRAKE_FAKE_RIME_DATA_SIZE", offset(last)}}, "PPPPPPPPFFF--P",
       Summary::Failed},
  };
  struct Entry {
    char const* name;
    size_t offset;
  };
  Entry const entries[] = {
      {"setup", offsetof(RimeApi, setup)},
      {"initialize", offsetof(RimeApi, initialize)},
      {"finalize", offsetof(RimeApi, finalize)},
      {"create_session", offsetof(RimeApi, create_session)},
      {"destroy_session", offsetof(RimeApi, destroy_session)},
      {"process_key", offsetof(RimeApi, process_key)},
      {"get_commit", offsetof(RimeApi, get_commit)},
      {"free_commit", offsetof(RimeApi, free_commit)},
      {"get_context", offsetof(RimeApi, get_context)},
      {"free_context", offsetof(RimeApi, free_context)},
      {"set_option", offsetof(RimeApi, set_option)},
      {"select_schema", offsetof(RimeApi, select_schema)},
      {"schema_open", offsetof(RimeApi, schema_open)},
      {"config_close", offsetof(RimeApi, config_close)},
      {"config_get_string", offsetof(RimeApi, config_get_string)},
  };
  for (Entry const& entry : entries) {
    // Each entry is nulled on its own in turn and must give the same marks as a table that is too
    // short.
    tables.push_back({entry.name, {{L"WENDRAKE_FAKE_RIME_NULL_OFFSET", offset(entry.offset)}}, "PPPPPPPPFFF--P",
                      Summary::Failed});
  }
  for (Table const& table : tables) {
    SCOPED_TRACE(table.name);
    ProgramRun const run = installation.run(table.environment);
    EXPECT_EQ(run.out, Expected(table.marks, table.summary));
    // Every row exits 1, because even the complete fake table converts nothing.
    EXPECT_EQ(run.exitCode, 1u);
    // The temporary folder must be empty again even on runs where no session was ever started.
    EXPECT_TRUE(ListFolder(installation.temporary()).empty());
  }
}

}  // namespace
