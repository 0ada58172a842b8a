// The publishing tool on the build machine: its key file, the package it makes from the test build's
// laid-out package (WENDRAKE_TEST_PACKAGE), read back with Debian's unzip and held to the extraction
// script's rules, and its signed documents read through the release manager's own verifier and
// parsers under the test build's release key (WENDRAKE_TEST_RELEASE_KEY, the key the tool was built with).
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "scripts/publish/publish.h"
#include "scripts/publish/version_resource.h"
#include "scripts/publish/zip.h"
#include "services/protocol.h"
#include "services/release/documents.h"

namespace {

namespace fs = std::filesystem;
using namespace wendrake::publish;
using nlohmann::json;
namespace release = wendrake::services::release;

// A fixed "now" in seconds since the epoch, so the times of the documents signed and parsed here
// are reproducible.
constexpr int64_t kNow = 1800000000;

// A missing variable records a non-fatal failure and returns an empty string, so the test goes on
// and fails on the paths that follow.
std::string Environment(char const* name) {
  char const* value = std::getenv(name);
  if (!value) ADD_FAILURE() << name << " is not set";
  return value ? value : "";
}

fs::path Dist() { return Environment("WENDRAKE_TEST_PACKAGE"); }
fs::path TestKey() { return Environment("WENDRAKE_TEST_RELEASE_KEY"); }

// Reads the whole file as raw bytes; a file that cannot be opened reads as empty.
std::string Read(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's contents; a missing file is created.
void Write(fs::path const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh directory that is removed with everything in it when the object goes out of scope.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "publish-test-XXXXXX").string();
    // mkdtemp writes its unique suffix over the X's in pattern's own buffer, which is why a
    // mutable string is passed.
    path_ = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  fs::path const& path() const { return path_; }
  fs::path operator/(std::string const& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A status of -1 means the command did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps the text in single quotes for the shell. Each quote inside becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string Quoted(std::string const& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A command line of the build machine, its exit status and what it printed.
Outcome Shell(std::vector<std::string> const& arguments) {
  Scratch streams;
  std::string line;
  for (std::string const& argument : arguments) line += Quoted(argument) + " ";
  // Both streams go to files in a scratch directory, and they are read back before that directory
  // is removed at the end of Shell.
  line += ">" + Quoted((streams / "out").string()) + " 2>" + Quoted((streams / "err").string());
  int const raw = std::system(line.c_str());
  // WEXITSTATUS is read only for a normal exit; a shell killed by a signal gives -1.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read(streams / "out"), Read(streams / "err")};
}

Outcome Tool(std::vector<std::string> arguments) {
  // WENDRAKE_PUBLISH_TOOL becomes the first word of the command line, and the given arguments
  // follow it.
  arguments.insert(arguments.begin(), WENDRAKE_PUBLISH_TOOL);
  return Shell(arguments);
}

// The signature check that is passed to verifiedPayload. It checks no sizes itself, so the
// signature must be 64 bytes and the key 32.
bool Verify(std::string const& payload, std::vector<uint8_t> const& signature, std::vector<uint8_t> const& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>(payload.data()),
                                     payload.size(), key.data()) == 0;
}

// Returns the what() of any std::exception the action throws, or an empty string when it returns.
// The tests compare refusals by this text.
std::string CodeOf(std::function<void()> const& action) {
  try {
    action();
  } catch (std::exception const& error) {
    return error.what();
  }
  return "";
}

// The package of the test build's dist/, made once.
Package const& TestPackage() {
  // A function-local static is built on the first call, so the full package is made once for the
  // whole test process.
  static Package const package = makePackage(Dist());
  return package;
}

// A package of the test package's three programs and its notices alone, stored: quick to alter,
// write and read back.
std::string const& SmallPackage() {
  // Reads the test package, keeps four of its files, describes each in a new package-manifest.json
  // and writes the result again with writeZip's second argument false.
  static std::string const archive = [] {
    std::vector<ZipEntry> entries;
    json files = json::object();
    for (ZipEntry& entry : readZip(TestPackage().bytes)) {
      static std::set<std::string> const kept{"WendrakeSetup.exe", "Payload/Wendrake.exe", "Payload/WendrakeIme.dll",
                                              "THIRD-PARTY-NOTICES.txt"};
      // Any other entry is skipped, so the manifest lists only the kept files that were actually
      // found.
      if (!kept.contains(entry.name)) continue;
      // Each listed file is described by the same two members, bytes and sha256, that the package
      // manifest uses for every file.
      files[entry.name] = {{"bytes", entry.data.size()}, {"sha256", sha256Hex(entry.data)}};
      entries.push_back(std::move(entry));
    }
    // The product, architecture and version are the values the real package's manifest carries, as
    // the test below checks.
    json const manifest{{"product", "言屿 Windows"}, {"architecture", "x64"}, {"version", "0.1.3"}, {"files", files}};
    entries.push_back({"package-manifest.json", manifest.dump()});
    return writeZip(entries, false);
  }();
  return archive;
}

TEST(Keys, ANewKeyFileIsItsOwnersAloneAndNothingIsOverwritten) {
  struct Case {
    char const* name;
    std::function<void(fs::path const&)> before;  // what is at the key's path beforehand
    bool made;
  } const cases[] = {
      {"a new file", [](fs::path const&) {}, true},
      {"an existing file", [](fs::path const& key) { Write(key, "kept"); }, false},
      {"a link to nowhere", [](fs::path const& key) { fs::create_symlink(key.parent_path() / "elsewhere", key); },
       false},
  };
  // Each case prepares the key path with before and then runs the tool's keys command on it.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    fs::path const key = scratch / "release.key";
    c.before(key);
    // A dangling link cannot be read, so its earlier content counts as empty and is never
    // compared.
    std::string const before = fs::is_symlink(key) ? "" : Read(key);
    Outcome const run = Tool({"keys", key.string()});
    if (!c.made) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      // The tool must not follow the link and create the file it points to.
      EXPECT_FALSE(fs::exists(scratch / "elsewhere"));
      if (!fs::is_symlink(key)) {
        EXPECT_EQ(Read(key), before);
      }
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat info {};
    ASSERT_EQ(lstat(key.c_str(), &info), 0);
    // Only the owner may read and write the key file; 07777 masks off the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The key file holds just the 32-byte seed.
    EXPECT_EQ(info.st_size, 32);
    // Only the public key is printed: the 44 characters that WENDRAKE_PUBLIC_KEY takes.
    std::string const publicKey = Seed(key).publicKey();
    EXPECT_EQ(run.out, publicKey + "\n");
    // 32 bytes take 44 base64 characters: 11 groups of 4, the last one padded.
    EXPECT_EQ(publicKey.size(), 44u);
    // It also decodes to exactly 32 bytes under a 32-byte maximum.
    EXPECT_EQ(wendrake::services::protocol::unbase64(publicKey, 32).size(), 32u);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Package, TheTestPackageReadsBackWithUnzipAsTheScriptWantsIt) {
  Package const& package = TestPackage();
  // The file name is built from the version and the architecture.
  EXPECT_EQ(package.name, std::string("Wendrake-") + "0.1.3" + "-x64.zip");
  EXPECT_EQ(package.facts.version, "0.1.3");
  // 10 is the fixed build number of the test build.
  EXPECT_EQ(package.facts.build, 10);
  // Two runs over the same dist/ give the same bytes.
  EXPECT_EQ(makePackage(Dist()).bytes, package.bytes);

  Scratch scratch;
  fs::path const zip = scratch / package.name;
  Write(zip, package.bytes);
  // unzip -t tests every entry (its CRC included) without writing anything.
  EXPECT_EQ(Shell({"unzip", "-tq", zip.string()}).status, 0);

  // Every entry a plain file (no folder, no link) made on MS-DOS, with the one fixed time stamp.
  Outcome const listing = Shell({"zipinfo", "-s", zip.string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::istringstream lines(listing.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // zipinfo's header, its size line and its totals line are skipped; every other line of the
    // short listing describes one entry.
    if (line.rfind("Archive:", 0) == 0 || line.rfind("Zip file size", 0) == 0 || line.find(" files, ") != std::string::npos) {
      continue;
    }
    std::istringstream fields(line);
    std::string attributes, version, system, size, kind, method, date, time, name;
    // These are the columns of zipinfo -s in order. The name comes last and may hold spaces, so it
    // is read with getline.
    fields >> attributes >> version >> system >> size >> kind >> method >> date >> time;
    std::getline(fields >> std::ws, name);
    // A '-' as the first attribute character marks a regular file; a folder or a link shows
    // another letter.
    EXPECT_EQ(attributes[0], '-') << line;
    EXPECT_EQ(system, "fat") << line;
    // The fixed stamp is the earliest time that an MS-DOS date field can hold.
    EXPECT_EQ(date + " " + time, "80-Jan-01 00:00") << line;
    names.push_back(name);
  }
  // 256 is the entry limit that the "257 entries" case below exercises.
  ASSERT_LE(names.size(), 256u);
  // The entries must come in byte order, which std::string comparison gives.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The unpacked tree is the dist/ folder with package-manifest.json beside it, which lists every
  // other file once with its size and SHA-256.
  fs::path const unpacked = scratch / "unpacked";
  ASSERT_EQ(Shell({"unzip", "-q", zip.string(), "-d", unpacked.string()}).status, 0);
  json const manifest = json::parse(Read(unpacked / "package-manifest.json"));
  EXPECT_EQ(manifest["product"], "言屿 Windows");
  EXPECT_EQ(manifest["architecture"], "x64");
  EXPECT_EQ(manifest["version"], "0.1.3");
  std::map<std::string, json> found;
  for (fs::directory_entry const& entry : fs::recursive_directory_iterator(unpacked)) {
    if (entry.is_directory()) continue;
    std::string const name = entry.path().lexically_relative(unpacked).generic_string();
    // Every unpacked file must appear in the listing, so nothing was extracted under another name.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Names must hold no backslash or colon.
    EXPECT_EQ(name.find_first_of("\\:"), std::string::npos) << name;
    if (name == "package-manifest.json") continue;
    std::string const bytes = Read(entry.path());
    // Each unpacked file must match its dist/ original byte for byte.
    EXPECT_EQ(bytes, Read(Dist() / name)) << name;
    found[name] = {{"bytes", bytes.size()}, {"sha256", sha256Hex(bytes)}};
  }
  // A std::map keeps its names sorted, so this one comparison checks the set of names and every
  // size and hash against the manifest's files.
  EXPECT_EQ(json(found), manifest["files"]);
  // The listing has exactly one more entry than the files found, namely the manifest itself, so it
  // also has no folder entries.
  EXPECT_EQ(found.size() + 1, names.size());
  for (char const* program : {"WendrakeSetup.exe", "Payload/Wendrake.exe", "Payload/WendrakeIme.dll"}) {
    // All three programs must report 0.1.3 in their version resources.
    EXPECT_EQ(readProgramVersion(Read(unpacked / program)).productVersion, "0.1.3") << program;
  }
}

// The offsets in a program of its fixed version's build place and of its ProductVersion string's text.
size_t FixedBuild(std::string const& image) {
  // The build is looked for 20 bytes past the first match of those four bytes. npos passes through
  // when they are absent, and the caller asserts on it.
  size_t const signature = image.find(std::string("\xBD\x04\xEF\xFE", 4));
  return signature == std::string::npos ? signature : signature + 20;
}
size_t ProductVersionText(std::string const& image) {
  std::string key;
  // The key is searched for in UTF-16 little-endian form: each character is followed by a zero
  // byte.
  for (char c : std::string("ProductVersion")) key += std::string{c, '\0'};
  size_t const at = image.find(key);
  // Then the first UTF-16 "0.1.3" after the key is found. The literal writes \0001 so that the 1
  // is not taken into the octal escape, and its byte 8 is the final '3'.
  return at == std::string::npos ? at : image.find(std::string("0\0.\0001\0.\0003", 9), at);
}

TEST(Package, ADistThatTheCompanionCouldNotInstallIsRefused) {
  struct Case {
    char const* name;
    std::function<void(fs::path const&)> change;
    char const* refusal;
  } const cases[] = {
      {"the companion says 0.1.4",
       [](fs::path const& dist) {
         std::string image = Read(dist / "Payload/Wendrake.exe");
         size_t const at = ProductVersionText(image);
         ASSERT_NE(at, std::string::npos);
         // Byte 8 of the UTF-16 text is the '3' of 0.1.3, so the companion now claims 0.1.4 while
         // the other programs claim 0.1.3.
         image[at + 8] = '4';
         Write(dist / "Payload/Wendrake.exe", image);
       },
       "the programs carry different versions"},
      {"the input method of another build",
       [](fs::path const& dist) {
         std::string image = Read(dist / "Payload/WendrakeIme.dll");
         size_t const at = FixedBuild(image);
         ASSERT_NE(at, std::string::npos);
         // Writes build 11 where the test build carries 10.
         image[at] = 11;
         Write(dist / "Payload/WendrakeIme.dll", image);
       },
       "the programs carry different versions"},
      {"no installer", [](fs::path const& dist) { fs::remove(dist / "WendrakeSetup.exe"); },
       "WendrakeSetup.exe is missing"},
      {"a folder link", [](fs::path const& dist) { fs::create_directory_symlink("/tmp", dist / "Payload/linked"); },
       "is a link"},
      {"a file link", [](fs::path const& dist) { fs::create_symlink("Wendrake.exe", dist / "Payload/again.exe"); },
       "is a link"},
      {"a device name", [](fs::path const& dist) { Write(dist / "Payload/aux.txt", "x"); }, "unsafe name"},
      {"a name ending in a dot", [](fs::path const& dist) { Write(dist / "Payload/notes.", "x"); }, "unsafe name"},
      {"a manifest of its own", [](fs::path const& dist) { Write(dist / "package-manifest.json", "{}"); },
       "the package writes its own"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    fs::path const dist = scratch / "dist";
    // Each case changes its own copy, so the shared dist/ stays as the build laid it out.
    fs::copy(Dist(), dist, fs::copy_options::recursive);
    // An ASSERT inside the lambda returns only from the lambda; ASSERT_NO_FATAL_FAILURE then stops
    // this test so the case does not go on with an unchanged copy.
    ASSERT_NO_FATAL_FAILURE(c.change(dist));
    // gtest evaluates the streamed message only on failure, so the second makePackage runs only to
    // show the refusal that actually came.
    EXPECT_NE(CodeOf([&] { makePackage(dist); }).find(c.refusal), std::string::npos) << CodeOf([&] { makePackage(dist); });
  }
}

void Append(fs::path const& file, char byte) {
  // Append mode grows the file by exactly one byte.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << byte;
}

// The installer installs only the Payload whose list the build linked into it: a dist/ changed after
// that, as a release maker could change it, is refused by the tool before it writes a package, and
// the refusal names the first file (in byte order) that differs.
TEST(Package, APayloadThatTheInstallersListDoesNotNameIsNeverPackaged) {
  struct Case {
    char const* name;
    std::function<void(fs::path const&)> change;
    char const* refusal;  // empty: packaged as the test build laid it out
  } const cases[] = {
      {"as the build laid it out", [](fs::path const&) {}, ""},
      {"a byte appended to a program", [](fs::path const& dist) { Append(dist / "Payload/Wendrake.exe", 'x'); },
       "Payload/Wendrake.exe is "},
      {"a byte appended to a Resources file",
       [](fs::path const& dist) { Append(dist / "Payload/Resources/cedict.tsv", '\n'); },
       "Payload/Resources/cedict.tsv is "},
      {"a byte appended to a library", [](fs::path const& dist) { Append(dist / "Payload/rime.dll", '\0'); },
       "Payload/rime.dll is "},
      {"a byte changed in place",
       [](fs::path const& dist) {
         std::string bytes = Read(dist / "Payload/libsodium.dll");
         bytes.back() ^= 1;
         Write(dist / "Payload/libsodium.dll", bytes);
       },
       "Payload/libsodium.dll is "},
      {"two files changed: the first is named",
       [](fs::path const& dist) {
         // rime.dll is changed first, yet WendrakeIme.dll is named: 'W' (0x57) sorts before 'r'
         // (0x72) in byte order.
         Append(dist / "Payload/rime.dll", '\0');
         Append(dist / "Payload/WendrakeIme.dll", '\0');
       },
       "Payload/WendrakeIme.dll is "},
      {"a file removed", [](fs::path const& dist) { fs::remove(dist / "Payload/Resources/rime/punctuation.yaml"); },
       "Payload/Resources/rime/punctuation.yaml is in the installer's list but not in dist/"},
      {"a file added", [](fs::path const& dist) { Write(dist / "Payload/Resources/extra.txt", "x"); },
       "Payload/Resources/extra.txt is in dist/ but not in the installer's list"},
      {"a file added after every listed one", [](fs::path const& dist) { Write(dist / "Payload/zz.txt", "x"); },
       "Payload/zz.txt is in dist/ but not in the installer's list"},
      {"an installer without a list",
       [](fs::path const& dist) { fs::copy_file(dist / "Payload/Wendrake.exe", dist / "WendrakeSetup.exe",
                                                fs::copy_options::overwrite_existing); },
       "payload list: no payload list"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    fs::path const dist = scratch / "dist";
    fs::path const out = scratch / "out";
    fs::copy(Dist(), dist, fs::copy_options::recursive);
    // The output folder exists and is empty before the run, so a refused run can be shown to have
    // written nothing.
    fs::create_directory(out);
    ASSERT_NO_FATAL_FAILURE(c.change(dist));
    Outcome const run = Tool({"package", dist.string(), out.string()});
    // An empty refusal marks the one case that must succeed.
    if (*c.refusal == '\0') {
      ASSERT_EQ(run.status, 0) << run.err;
      // The tool must write the same bytes that makePackage gives in this process, and nothing
      // else into the folder.
      EXPECT_EQ(Read(out / TestPackage().name), TestPackage().bytes);
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    // The refusal must be printed on stderr with status 1 and nothing on stdout.
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// The test package's entries changed one way each, as an archive from elsewhere could be.
TEST(Package, EveryRuleOfTheExtractionScriptHoldsOnTheArchiveReadBack) {
  // Each case starts from the small package's entries as read back and changes one thing.
  std::vector<ZipEntry> const good = readZip(SmallPackage());
  // Looks an entry up by name and throws when it is absent, so a broken small package stops the
  // test here.
  auto const entry = [&good](std::string const& name) -> ZipEntry const& {
    for (ZipEntry const& e : good) {
      if (e.name == name) return e;
    }
    throw std::runtime_error("no entry " + name);
  };
  using Entries = std::vector<ZipEntry>;
  // Takes a copy of the entries and rewrites package-manifest.json in it through change; the other
  // entries stay as they were.
  auto const withManifest = [&](Entries entries, std::function<void(json&)> const& change) {
    for (ZipEntry& e : entries) {
      if (e.name != "package-manifest.json") continue;
      json manifest = json::parse(e.data);
      change(manifest);
      e.data = manifest.dump();
    }
    return entries;
  };
  auto const added = [&](Entries entries, ZipEntry const& extra) {
    entries.push_back(extra);
    return entries;
  };
  auto const without = [&](std::string const& name) {
    Entries entries = good;
    // Removes every entry of that name from a copy of the good entries.
    std::erase_if(entries, [&name](ZipEntry const& e) { return e.name == name; });
    return entries;
  };
  std::string const& program = entry("Payload/Wendrake.exe").data;
  std::string const programHash = sha256Hex(program);

  struct Case {
    char const* name;
    Entries entries;
    char const* rule;  // empty: the package passes
  } const cases[] = {
      {"as made", good, ""},
      {"the architecture in capitals", withManifest(good, [](json& m) { m["architecture"] = "X64"; }), ""},
      {"a listed name with a backslash",
       withManifest(good,
                    [&](json& m) {
                      // The same file listed under a backslash name is still expected to pass, so
                      // the backslash is taken as a separator when the manifest is checked.
                      m["files"]["Payload\\Wendrake.exe"] = m["files"]["Payload/Wendrake.exe"];
                      m["files"].erase("Payload/Wendrake.exe");
                    }),
       ""},
      {"a folder entry", added(good, {"Payload/Empty/", ""}), ""},
      {"two parent steps", added(good, {"Payload/../../evil.exe", "x"}), "unsafe name"},
      {"a drive letter", added(good, {"C:/evil.exe", "x"}), "unsafe entry"},
      {"an absolute name", added(good, {"/evil.exe", "x"}), "unsafe entry"},
      {"a symbolic link", added(good, {"Payload/link.exe", "Wendrake.exe", 0120777u << 16, 3}), "unsafe entry"},
      {"a device name", added(good, {"Payload/aux.txt", "x"}), "unsafe name"},
      {"the same name in other letters", added(good, {"payload/wendrake.exe", program}), "duplicate or outside entry"},
      {"a file in the way of a folder", added(good, {"Payload/Wendrake.exe/inner.txt", "x"}),
       "duplicate or outside entry"},
      {"an unlisted file", added(good, {"Payload/extra.txt", "x"}), "file count"},
      {"a listed file missing", without("THIRD-PARTY-NOTICES.txt"), "file count"},
      {"a listed path that is no entry",
       withManifest(added(good, {"Payload/extra.txt", "x"}),
                    [](json& m) { m["files"]["Payload/other.txt"] = {{"bytes", 1}, {"sha256", std::string(64, 'a')}}; }),
       "manifest path"},
      {"the manifest listing itself",
       withManifest(added(good, {"Payload/extra.txt", "x"}),
                    [](json& m) { m["files"]["package-manifest.json"] = {{"bytes", 1}, {"sha256", std::string(64, 'a')}}; }),
       "manifest path"},
      {"another size", withManifest(good, [](json& m) { m["files"]["Payload/Wendrake.exe"]["bytes"] = 1; }),
       "file size"},
      {"the size as text",
       withManifest(good, [&](json& m) { m["files"]["Payload/Wendrake.exe"]["bytes"] = std::to_string(program.size()); }),
       "file size"},
      {"a hash in capitals",
       withManifest(good,
                    [&](json& m) {
                      std::string upper = programHash;
                      // The cast through unsigned char keeps std::toupper defined for every byte
                      // value.
                      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      m["files"]["Payload/Wendrake.exe"]["sha256"] = upper;
                    }),
       "file hash"},
      {"other bytes of the same size",
       [&] {
         Entries entries = good;
         for (ZipEntry& e : entries) {
           // Flipping one bit keeps the size the same, so only the hash can catch the change.
           if (e.name == "THIRD-PARTY-NOTICES.txt") e.data[0] ^= 1;
         }
         return entries;
       }(),
       "file hash"},
      {"another version in the manifest", withManifest(good, [](json& m) { m["version"] = "0.1.4"; }), "product"},
      {"another product", withManifest(good, [](json& m) { m["product"] = "Wendrake Windows"; }), "product"},
      {"no manifest", without("package-manifest.json"), "manifest"},
      {"257 entries",
       [&] {
         Entries entries = good;
         // Folder entries are added until there are 257, one past the limit; the index in each
         // name keeps them unique.
         for (size_t i = entries.size(); i < 257; ++i) entries.push_back({"Payload/Many/" + std::to_string(i) + "/", ""});
         return entries;
       }(),
       "entries"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's entries are written into an archive again and checked. A refusal must name its
    // rule as rule "name".
    std::string const refusal = CodeOf([&] { checkPackage(writeZip(c.entries, false)); });
    if (*c.rule == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(std::string("rule \"") + c.rule + "\""), std::string::npos) << refusal;
    }
  }
  // No manifest can offer a package above its size limit.
  EXPECT_NE(CodeOf([] { checkPackage(std::string(release::kMaxPackageSize + 1, '\0')); }).find("size limit"),
            std::string::npos);
}

TEST(Documents, TheManifestAndTheFeedAreWhatTheReleaseManagerAccepts) {
  Package const& package = TestPackage();
  Seed const key(TestKey());
  // The key file the tool signs with must give the public key compiled into this build; otherwise
  // verifiedPayload under kPublicKey refuses below.
  ASSERT_EQ(key.publicKey(), wendrake::kPublicKey);
  ReleaseChoices choices;
  choices.notes = "修复了若干问题。\n谢谢。";
  choices.priority = "critical";
  // 86400 seconds per day, so the deadline is a week after now.
  choices.deadline = kNow + 7 * 86400;
  // 32 days is the longest lifetime accepted; the "33 days" case below is refused.
  choices.days = 32;
  std::string const manifest = signedManifest(key, package.name, package.bytes, choices, kNow);
  json const feedList = json::parse(R"([
    {"id": "n1", "title": "维护通知", "body": "服务将于周六维护。", "minBuild": 1, "maxBuild": 100},
    {"id": "n2", "title": "旧版本", "body": "", "minBuild": 5, "maxBuild": 9}])");
  std::string const feed = signedFeed(key, feedList, 3, kNow);

  // Accepted under the release key, refused under another.
  std::string const manifestPayload = release::verifiedPayload(manifest, release::kManifestMaximum, Verify, wendrake::kPublicKey);
  std::string const feedPayload = release::verifiedPayload(feed, release::kFeedMaximum, Verify, wendrake::kPublicKey);
  Scratch scratch;
  // makeKey writes a new key file and returns its public key in the form that kPublicKey takes.
  std::string const otherKey = makeKey(scratch / "other.key");
  EXPECT_EQ(CodeOf([&] { release::verifiedPayload(manifest, release::kManifestMaximum, Verify, otherKey); }),
            "signature");
  EXPECT_EQ(CodeOf([&] { release::verifiedPayload(feed, release::kFeedMaximum, Verify, otherKey); }), "signature");
  // The envelope holds the payload exactly as signed.
  json const envelope = json::parse(manifest);
  // The envelope holds exactly two members, and its payload is the base64 of the bytes that were
  // signed.
  EXPECT_EQ(envelope.size(), 2u);
  std::vector<uint8_t> const decoded =
      wendrake::services::protocol::unbase64(envelope["payload"], release::kManifestMaximum);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), manifestPayload);

  // Parsed at the publishing time; refused once expired.
  release::Release const read = release::parseRelease(manifestPayload, kNow, 10, kNow);
  EXPECT_EQ(read.version, "0.1.3");
  EXPECT_EQ(read.build, 10);
  // The manifest records the package's byte count and SHA-256 exactly.
  EXPECT_EQ(read.size, static_cast<int64_t>(package.bytes.size()));
  EXPECT_EQ(read.sha256, sha256Hex(package.bytes));
  EXPECT_EQ(read.url, std::string("https://") + wendrake::kCosHost + "/windows/Wendrake-0.1.3-x64.zip");
  EXPECT_TRUE(release::packageURL(read.url, read.version));
  EXPECT_EQ(read.notes, choices.notes);
  EXPECT_EQ(read.priority, "critical");
  EXPECT_EQ(read.compatibilityDeadline, choices.deadline);
  // With 32 days chosen, the test expects the span from issue to expiry to equal kMaxLifetime.
  EXPECT_EQ(read.expires - read.issued, release::kMaxLifetime);
  // At the second of expiry itself the manifest is refused with "lifetime".
  EXPECT_EQ(CodeOf([&] { release::parseRelease(manifestPayload, read.expires, 0, 0); }), "lifetime");

  release::Feed const notices = release::parseFeed(feedPayload, kNow, kNow);
  ASSERT_EQ(notices.notices.size(), 2u);
  EXPECT_EQ(notices.notices[1].id, "n2");
  EXPECT_EQ(notices.notices[0].body, "服务将于周六维护。");
  // A feed signed with 3 days expires 259200 seconds after kNow.
  EXPECT_EQ(notices.expires, kNow + 3 * 86400);
  // As with the manifest, a feed is refused at the second it expires.
  EXPECT_EQ(CodeOf([&] { release::parseFeed(feedPayload, notices.expires, 0); }), "lifetime");

  // Signing the same release again later is the same release with new times.
  std::string const later = signedManifest(key, package.name, package.bytes, choices, kNow + 86400);
  // The same package and choices are signed a day later and read back through the same verifier
  // and parser.
  release::Release const again = release::parseRelease(
      release::verifiedPayload(later, release::kManifestMaximum, Verify, wendrake::kPublicKey), kNow + 86400, 0, 0);
  // equalRelease must hold while issued differs by a day, so it cannot be comparing the times.
  EXPECT_TRUE(release::equalRelease(again, read));
  EXPECT_EQ(again.issued, kNow + 86400);
}

TEST(Documents, WhatTheCompanionWouldRefuseIsNeverSigned) {
  // The small package with default facts, so the signing refusals below are not about the
  // package's bytes.
  Package const package{"Wendrake-0.1.3-x64.zip", SmallPackage(), {}};
  Seed const key(TestKey());
  Scratch scratch;
  makeKey(scratch / "other.key");
  // A second, valid key: signing with it must be refused because it is not the release key.
  Seed const other(scratch / "other.key");

  struct ManifestCase {
    char const* name;
    std::function<void(ReleaseChoices&)> change;
    std::string file;
    Seed const* key;
    char const* refusal;
  } const manifests[] = {
      {"33 days", [](ReleaseChoices& c) { c.days = 33; }, package.name, &key, "1 to 32 days"},
      {"no day", [](ReleaseChoices& c) { c.days = 0; }, package.name, &key, "1 to 32 days"},
      {"an escape in the notes", [](ReleaseChoices& c) { c.notes = "a\x1b[31m"; }, package.name, &key, "(control)"},
      {"3001 characters of notes", [](ReleaseChoices& c) { c.notes = std::string(3001, 'n'); }, package.name, &key,
       "(text)"},
      {"a priority in capitals", [](ReleaseChoices& c) { c.priority = "Critical"; }, package.name, &key, "(priority)"},
      {"a deadline of an important release",
       [](ReleaseChoices& c) {
         c.priority = "important";
         c.deadline = kNow;
       },
       package.name, &key, "(deadline)"},
      {"another file name", [](ReleaseChoices&) {}, "Wendrake-0.1.4-x64.zip", &key, "is published as"},
      {"another key", [](ReleaseChoices&) {}, package.name, &other, "is not the release key"},
  };
  for (ManifestCase const& c : manifests) {
    SCOPED_TRACE(c.name);
    ReleaseChoices choices;
    c.change(choices);
    // Each case changes one choice, the file name or the key from the defaults, and signs.
    std::string const refusal = CodeOf([&] { signedManifest(*c.key, c.file, package.bytes, choices, kNow); });
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }

  json const good = {{"id", "n1"}, {"title", "维护通知"}, {"body", "正文"}, {"minBuild", 1}, {"maxBuild", 100}};
  // Builds a one-notice list from good with a single member replaced or added.
  auto const with = [&good](char const* member, json value) {
    json notice = good;
    notice[member] = std::move(value);
    return json::array({notice});
  };
  struct FeedCase {
    char const* name;
    json notices;
    char const* refusal;
  } const feeds[] = {
      {"21 notices", json(std::vector<json>(21, good)), "(feed)"},
      {"one id twice", json::array({good, good}), "(notice)"},
      {"a build window backwards", with("minBuild", 101), "(notice)"},
      {"a negative build", json::array({[&] {
         json n = good;
         n["minBuild"] = -1;
         return n;
       }()}),
       "(notice)"},
      {"a build as text", with("maxBuild", "100"), "(integer_required)"},
      {"an empty title", with("title", ""), "(text)"},
      {"an id of 81 characters", with("id", std::string(81, 'i')), "(text)"},
      {"a body of 2001 characters", with("body", std::string(2001, 'b')), "(text)"},
      {"a bell in the title", with("title", "注意\a"), "(control)"},
      {"no body", json::array({[&] {
         json n = good;
         n.erase("body");
         return n;
       }()}),
       "would refuse"},
      {"a member of no notice", with("expires", 1), "has the member \"expires\""},
      {"no list", json::object({{"notices", json::array()}}), "no JSON array"},
  };
  for (FeedCase const& c : feeds) {
    SCOPED_TRACE(c.name);
    // Each list is signed with the release key and a 30-day lifetime.
    std::string const refusal = CodeOf([&] { signedFeed(key, c.notices, 30, kNow); });
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }

  // Through the tool, which reads the list as strictly as the companion reads a feed: a refused list
  // leaves the feed already published as it was.
  struct FileCase {
    char const* name;
    std::string list;
    char const* refusal;
  };
  // Written as raw text because a json value cannot hold one key twice; the tool must read its
  // list strictly enough to refuse this.
  std::string const repeated = "[{\"id\": \"n1\", \"title\": \"维护\", \"title\": \"升级\", \"body\": \"b\"}]";
  for (FileCase const& c : {FileCase{"an empty title", with("title", "").dump(), "(text)"},
                            FileCase{"a member given twice", repeated, "duplicate_json_key"}}) {
    SCOPED_TRACE(c.name);
    fs::path const list = scratch / "list.json";
    fs::path const out = scratch / "notices.json";
    Write(list, c.list);
    // This content must still be there after the refused run.
    Write(out, "published before");
    Outcome const run = Tool({"notices", TestKey().string(), list.string(), out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(Read(out), "published before");
    // Three entries: other.key, list.json and notices.json, so a refused run leaves no other file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 3);
  }
}

}  // namespace
