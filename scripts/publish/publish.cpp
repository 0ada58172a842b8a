#include "scripts/publish/publish.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "build_config.h"
#include "scripts/publish/pe_resource.h"
#include "scripts/publish/version_resource.h"
#include "scripts/publish/zip.h"
#include "services/protocol.h"
#include "services/release/documents.h"
#include "setup/payload_list.h"

namespace wendrake::publish {
namespace fs = std::filesystem;
using nlohmann::json;
namespace release = services::release;

namespace {

constexpr char kManifestName[] = "package-manifest.json";
constexpr char kInstaller[] = "WendrakeSetup.exe";
constexpr char kPayloadFolder[] = "Payload/";
constexpr char const* kPrograms[] = {kInstaller, "Payload/Wendrake.exe", "Payload/WendrakeIme.dll"};
constexpr int64_t kDay = 86400;

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// A rule of the extraction script (its own failure text) or of the install job that the package breaks.
[[noreturn]] void refuse(char const* rule, std::string const& detail) {
  fail("the package breaks the extraction script's rule \"" + std::string(rule) + "\": " + detail);
}

void initSodium() {
  if (sodium_init() < 0) fail("libsodium could not start");
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool sameIgnoringCase(std::string const& a, std::string const& b) { return lowerAscii(a) == lowerAscii(b); }

std::vector<std::string> parts(std::string const& name) {
  std::vector<std::string> found;
  size_t start = 0;
  for (;;) {
    size_t const slash = name.find('/', start);
    found.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return found;
    start = slash + 1;
  }
}

bool reservedDeviceName(std::string const& part) {
  std::string const stem = lowerAscii(part.substr(0, part.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string withoutTrailingSlashes(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// The extraction script's checks of one entry name, in its order (`name` with "\" already turned
// into "/"), and then the package's own: printable ASCII without the characters Windows refuses in a
// file name, so that every reader and every code page sees the same name and case folds alike.
void checkName(std::string const& name, bool link) {
  if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos || link) {
    refuse("unsafe entry", name.empty() ? "an empty name" : link ? name + " is a symbolic link" : name);
  }
  for (std::string const& part : parts(withoutTrailingSlashes(name))) {
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ' ||
        reservedDeviceName(part)) {
      refuse("unsafe name", name);
    }
  }
  for (unsigned char c : name) {
    if (c < 0x20) refuse("unsafe name", name + " holds a control character");
    if (c > 0x7E || std::strchr("<>\"|?*", c)) {
      refuse("unsafe name", name + " holds a character outside printable ASCII or one that Windows refuses");
    }
  }
}

struct Program {
  std::string name;
  ProgramVersion version;
};

// The one version and build that the three programs carry.
PackageFacts programFacts(std::vector<Program> const& programs) {
  std::string seen;
  for (Program const& p : programs) {
    seen += (seen.empty() ? "" : ", ") + p.name + " " + p.version.productVersion + " build " +
            std::to_string(p.version.build);
  }
  for (Program const& p : programs) {
    if (p.version.productVersion != programs[0].version.productVersion || p.version.build != programs[0].version.build) {
      refuse("binary version", "the programs carry different versions: " + seen);
    }
  }
  PackageFacts facts{programs[0].version.productVersion, programs[0].version.build};
  try {
    release::versionParts(facts.version);
  } catch (std::runtime_error const&) {
    refuse("binary version", "\"" + facts.version + "\" is no version of the release grammar");
  }
  if (facts.build < 1) refuse("binary version", "build number 0");
  return facts;
}

// A dist/ file of the Payload (its name below Payload/) that the installer's list does not have as it is.
[[noreturn]] void payloadDiffers(std::string const& name, std::string const& how) {
  fail(std::string(kPayloadFolder) + name + " " + how + ": every installer would refuse this Payload as incomplete " +
       "(sign the Payload before the build writes its list, and publish dist/ as the build laid it out)");
}

std::string sizeAndHash(uint64_t size, std::string const& sha256) {
  return std::to_string(size) + " bytes, SHA-256 " + sha256;
}

// The installer copies only the Payload that the list in its resources names, byte for byte, and refuses
// any other as incomplete: `files` (the dist/ folder's, by name) must hold exactly that Payload.
void checkPayload(std::map<std::string, std::string> const& files) {
  std::u16string const resource(std::begin(setup::detail::kPayloadListResource),
                                std::end(setup::detail::kPayloadListResource) - 1);
  std::string_view text;
  try {
    text = resourceData(files.at(kInstaller), kRcDataResource, resource, "payload list");
  } catch (std::runtime_error const& error) {
    fail(std::string(kInstaller) + ": " + error.what());
  }
  std::optional<std::vector<setup::detail::PayloadFile>> const listed = setup::detail::parse_payload_list(text);
  if (!listed) fail(std::string(kInstaller) + "'s payload list does not parse");

  // Both in byte order of the names: where they first part is the first file that differs.
  size_t const prefix = std::strlen(kPayloadFolder);
  auto file = files.lower_bound(kPayloadFolder);
  auto const inPayload = [&] { return file != files.end() && file->first.starts_with(kPayloadFolder); };
  for (setup::detail::PayloadFile const& expected : *listed) {
    if (!inPayload() || expected.name < file->first.substr(prefix)) {
      payloadDiffers(expected.name, "is in the installer's list but not in dist/");
    }
    std::string const name = file->first.substr(prefix);
    if (name < expected.name) payloadDiffers(name, "is in dist/ but not in the installer's list");
    std::string const sha256 = sha256Hex(file->second);
    if (file->second.size() != expected.size || sha256 != expected.sha256) {
      payloadDiffers(name, "is " + sizeAndHash(file->second.size(), sha256) + " where the installer's list has " +
                               sizeAndHash(expected.size, expected.sha256));
    }
    ++file;
  }
  if (inPayload()) payloadDiffers(file->first.substr(prefix), "is in dist/ but not in the installer's list");
}

std::string readFile(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return bytes;
}

bool verify(std::string const& payload, std::vector<uint8_t> const& signature, std::vector<uint8_t> const& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<unsigned char const*>(payload.data()),
                                     payload.size(), key.data()) == 0;
}

// The envelope of `payload` as the release manager verifies it.
std::string envelope(Seed const& key, std::string const& payload) {
  if (key.publicKey() != kPublicKey) {
    fail("the key file's public key " + key.publicKey() + " is not the release key this tool was built with (" +
         std::string(kPublicKey) + ", WENDRAKE_PUBLIC_KEY): the companion would refuse the signature");
  }
  std::array<uint8_t, 64> const signature = key.sign(payload);
  return json{{"payload", services::protocol::base64(payload.data(), payload.size())},
              {"signature", services::protocol::base64(signature.data(), signature.size())}}
      .dump();
}

// Reads an envelope back as the release manager does: its payload, verified under the release key.
std::string readBack(std::string const& text, uint64_t maximum, std::string const& payload) {
  std::string const verified = release::verifiedPayload(text, maximum, verify, kPublicKey);
  if (verified != payload) fail("the signed payload does not read back as written");
  return verified;
}

void checkDays(int64_t days) {
  if (days < 1 || days * kDay > release::kMaxLifetime) fail("a document lives 1 to 32 days");
}

// The release manager's codes name the rule; the person publishing sees which document broke it.
template <typename Check>
auto companionCheck(char const* document, Check&& check) {
  try {
    return check();
  } catch (json::exception const& error) {
    fail(std::string("the companion would refuse this ") + document + ": " + error.what());
  } catch (std::runtime_error const& error) {
    fail(std::string("the companion would refuse this ") + document + " (" + error.what() + ")");
  }
}

}  // namespace

Seed::Seed(fs::path const& file) {
  initSodium();
  int const fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot open the key file " + file.string() + ": " + std::strerror(errno));
  uint8_t buffer[33];
  ssize_t const got = read(fd, buffer, sizeof buffer);
  close(fd);
  bool const whole = got == static_cast<ssize_t>(bytes_.size());
  if (whole) std::copy(buffer, buffer + bytes_.size(), bytes_.begin());
  sodium_memzero(buffer, sizeof buffer);
  if (!whole) fail(file.string() + " is no release key file (32 bytes)");
}

Seed::~Seed() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string Seed::publicKey() const {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(publicKey, secretKey, bytes_.data());
  sodium_memzero(secretKey, sizeof secretKey);
  return services::protocol::base64(publicKey, sizeof publicKey);
}

std::array<uint8_t, 64> Seed::sign(std::string const& payload) const {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(publicKey, secretKey, bytes_.data());
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(payload.data()),
                       payload.size(), secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  return signature;
}

std::string makeKey(fs::path const& file) {
  initSodium();
  // O_EXCL refuses an existing file and a link in its place; 0600 before a single byte is written.
  int const fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) fail(file.string() + " exists; a key file is never overwritten");
    fail("cannot create the key file " + file.string() + ": " + std::strerror(errno));
  }
  std::array<uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  bool const written = fchmod(fd, 0600) == 0 && write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) &&
                       fsync(fd) == 0;
  bool const closed = close(fd) == 0;
  if (!written || !closed) {
    sodium_memzero(seed.data(), seed.size());
    unlink(file.c_str());
    fail("cannot write the key file " + file.string());
  }
  sodium_memzero(seed.data(), seed.size());
  return Seed(file).publicKey();
}

std::string packageName(std::string const& version) { return "Wendrake-" + version + "-x64.zip"; }

std::string sha256Hex(std::string const& bytes) {
  initSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
  static char const digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xF]);
  }
  return hex;
}

Package makePackage(fs::path const& dist) {
  if (!fs::is_directory(fs::symlink_status(dist))) fail(dist.string() + " is no folder");
  std::map<std::string, std::string> files;  // byte order of the names is the archive's order
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    fs::file_status const status = it->symlink_status();
    std::string const name = it->path().lexically_relative(dist).generic_string();
    if (fs::is_symlink(status)) fail(name + " is a link; a package holds plain files and folders only");
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) fail(name + " is no plain file");
    checkName(name, false);
    if (sameIgnoringCase(name, kManifestName)) fail(name + " is in the dist folder; the package writes its own");
    files[name] = readFile(it->path());
  }

  std::vector<Program> programs;
  for (char const* program : kPrograms) {
    auto const found = files.find(program);
    if (found == files.end()) refuse("binary version", std::string(program) + " is missing");
    programs.push_back({program, readProgramVersion(found->second)});
  }
  PackageFacts const facts = programFacts(programs);
  checkPayload(files);

  json listed = json::object();
  for (auto const& [name, bytes] : files) listed[name] = {{"bytes", bytes.size()}, {"sha256", sha256Hex(bytes)}};
  json const manifest{{"product", kProduct}, {"architecture", "x64"}, {"version", facts.version}, {"files", listed}};
  std::string const manifestText = manifest.dump();
  if (manifestText.size() > kMaxPackageManifest) refuse("manifest", "package-manifest.json above 256 KiB");
  files[kManifestName] = manifestText;

  std::vector<ZipEntry> entries;
  for (auto& [name, bytes] : files) entries.push_back({name, std::move(bytes)});
  Package package{packageName(facts.version), writeZip(entries), facts};
  if (package.bytes.size() > static_cast<uint64_t>(release::kMaxPackageSize)) {
    fail("the package is " + std::to_string(package.bytes.size()) + " bytes, above the manifest's limit of " +
         std::to_string(release::kMaxPackageSize));
  }
  checkPackage(package.bytes);
  return package;
}

PackageFacts checkPackage(std::string const& archive) {
  if (archive.size() > static_cast<uint64_t>(release::kMaxPackageSize)) {
    fail("the package is above the manifest's size limit of " + std::to_string(release::kMaxPackageSize) + " bytes");
  }
  std::vector<ZipEntry> const entries = readZip(archive);
  if (entries.size() > kMaxEntries) refuse("entries", std::to_string(entries.size()) + " entries, at most 256");

  std::map<std::string, std::string const*> names;  // lower case -> the file's data, or null for a folder
  std::map<std::string, std::string> spelled;       // lower case -> the name as the archive spells it
  int64_t total = 0;
  for (ZipEntry const& entry : entries) {
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // A symbolic link as the Unix file type of the upper 16 bits says, whatever system made the entry.
    checkName(name, ((entry.externalAttributes >> 16) & 0xF000) == 0xA000);
    bool const folder = name.back() == '/';
    std::string const relative = withoutTrailingSlashes(name);
    if (!names.emplace(lowerAscii(relative), folder ? nullptr : &entry.data).second) {
      refuse("duplicate or outside entry", relative);
    }
    spelled[lowerAscii(relative)] = relative;
    int64_t const length = static_cast<int64_t>(entry.data.size());
    total += length;
    if (length > release::kMaxPackageSize || total > kMaxExpanded) refuse("expanded size", relative);
  }
  // Extraction creates each entry's folders; a file in the way would stop it.
  for (auto const& [name, data] : names) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      auto const parent = names.find(name.substr(0, slash));
      if (parent != names.end() && parent->second) refuse("duplicate or outside entry", name + " below a file");
    }
  }
  auto const file = [&](std::string const& name) -> std::string const* {
    auto const found = names.find(lowerAscii(name));
    return found == names.end() ? nullptr : found->second;
  };

  std::string const* manifestText = file(kManifestName);
  if (!manifestText || manifestText->size() > kMaxPackageManifest) refuse("manifest", "package-manifest.json");
  json manifest;
  try {
    manifest = services::protocol::parse(*manifestText, kMaxPackageManifest);
  } catch (std::exception const& error) {
    refuse("manifest", std::string("package-manifest.json does not parse: ") + error.what());
  }

  std::vector<Program> programs;
  for (char const* program : kPrograms) {
    std::string const* image = file(program);
    if (!image) refuse("binary version", std::string(program) + " is missing");
    programs.push_back({program, readProgramVersion(*image)});
  }
  PackageFacts const facts = programFacts(programs);

  json const& product = manifest.value("product", json());
  json const& architecture = manifest.value("architecture", json());
  json const& version = manifest.value("version", json());
  if (!product.is_string() || !sameIgnoringCase(product, kProduct) || !architecture.is_string() ||
      !sameIgnoringCase(architecture, "x64") || version != facts.version) {
    refuse("product", "package-manifest.json names " + manifest.value("product", json()).dump() + ", " +
                          architecture.dump() + ", " + version.dump() + " for programs of " + facts.version);
  }

  json const& listed = manifest.value("files", json());
  size_t fileCount = 0;
  for (auto const& [name, data] : names) fileCount += data ? 1 : 0;
  if (!listed.is_object() || fileCount != listed.size() + 1) {
    refuse("file count", std::to_string(fileCount) + " files for " + std::to_string(listed.size()) + " listed");
  }
  std::set<std::string> seen;
  for (auto const& [member, expected] : listed.items()) {
    std::string relative = member;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::string const key = lowerAscii(relative);
    if (!names.contains(key) || key == kManifestName || !seen.insert(key).second) refuse("manifest path", member);
    std::string const* data = names.at(key);
    json const bytes = expected.is_object() ? expected.value("bytes", json()) : json();
    json const sha256 = expected.is_object() ? expected.value("sha256", json()) : json();
    if (!data || !release::isInteger(bytes) || release::integer(bytes) != static_cast<int64_t>(data->size())) {
      refuse("file size", member);
    }
    if (!sha256.is_string() || sha256 != sha256Hex(*data)) refuse("file hash", member);
  }
  return facts;
}

std::string signedManifest(Seed const& key, std::string const& name, std::string const& package,
                           ReleaseChoices const& choices, int64_t now) {
  PackageFacts const facts = checkPackage(package);
  if (name != packageName(facts.version)) {
    fail("the package file is named " + name + "; release " + facts.version + " is published as " +
         packageName(facts.version));
  }
  checkDays(choices.days);
  json document{
      {"product", "wendrake-windows"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"min_os", 10},
      {"version", facts.version},
      {"build", facts.build},
      {"url", std::string("https://") + kCosHost + "/windows/" + name},
      {"size", package.size()},
      {"sha256", sha256Hex(package)},
      {"notes", choices.notes},
      {"issued", now},
      {"expires", now + choices.days * kDay},
  };
  if (choices.priority) document["priority"] = *choices.priority;
  if (choices.deadline) document["compatibility_deadline"] = *choices.deadline;
  std::string const payload = document.dump();
  companionCheck("manifest", [&] { return release::parseRelease(payload, now, 0, 0); });

  std::string const text = envelope(key, payload);
  release::Release const read = companionCheck("manifest", [&] {
    return release::parseRelease(readBack(text, release::kManifestMaximum, payload), now, 0, 0);
  });
  if (read.version != facts.version || read.build != facts.build || read.size != static_cast<int64_t>(package.size()) ||
      read.sha256 != document["sha256"] || !release::packageURL(read.url, facts.version)) {
    fail("the signed manifest does not read back as the package's release");
  }
  return text;
}

std::string signedFeed(Seed const& key, json const& notices, int64_t days, int64_t now) {
  checkDays(days);
  if (!notices.is_array()) fail("the notice list is no JSON array");
  for (size_t i = 0; i < notices.size(); ++i) {
    if (!notices[i].is_object()) fail("notice " + std::to_string(i + 1) + " is no JSON object");
    for (auto const& [member, value] : notices[i].items()) {
      static char const* const known[] = {"id", "title", "body", "minBuild", "maxBuild"};
      if (std::find(std::begin(known), std::end(known), member) == std::end(known)) {
        fail("notice " + std::to_string(i + 1) + " has the member \"" + member +
             "\"; a notice has id, title, body, minBuild and maxBuild");
      }
    }
  }
  json const document{
      {"product", "wendrake-windows-notices"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"issued", now},
      {"expires", now + days * kDay},
      {"notices", notices},
  };
  std::string const payload = document.dump();
  companionCheck("notice feed", [&] { return release::parseFeed(payload, now, 0); });

  std::string const text = envelope(key, payload);
  release::Feed const read = companionCheck("notice feed", [&] {
    return release::parseFeed(readBack(text, release::kFeedMaximum, payload), now, 0);
  });
  if (read.notices.size() != notices.size()) fail("the signed feed does not read back with its notices");
  return text;
}

}  // namespace wendrake::publish
