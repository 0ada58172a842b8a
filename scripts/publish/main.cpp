// wendrake-publish: makes the release key pair, the update package and the signed manifest and notice
// feed of a release, on the build machine. README.md ("Making a release") says how to use it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "scripts/publish/publish.h"
#include "services/protocol.h"
#include "services/release/documents.h"

namespace {

namespace fs = std::filesystem;
using namespace wendrake::publish;

constexpr char kUsage[] =
    "usage:\n"
    "  wendrake-publish keys KEY_FILE\n"
    "  wendrake-publish package DIST_FOLDER OUTPUT_FOLDER\n"
    "  wendrake-publish manifest KEY_FILE PACKAGE_ZIP OUTPUT_FILE [--days N] [--notes TEXT_FILE]\n"
    "                   [--priority normal|important|critical] [--deadline UNIX_SECONDS]\n"
    "  wendrake-publish notices KEY_FILE NOTICE_LIST_JSON OUTPUT_FILE [--days N]\n";

struct Usage {};

std::string readFile(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `bytes` beside `path` and moves them into place, so that a reader never sees half a file;
// `check` sees the bytes as read back from the disk first.
template <typename Check>
void writeInPlace(fs::path const& path, std::string const& bytes, Check&& check) {
  std::string temporary = path.string() + ".XXXXXX";
  int const fd = mkstemp(temporary.data());
  if (fd < 0) throw std::runtime_error("cannot write beside " + path.string() + ": " + std::strerror(errno));
  bool const written = fchmod(fd, 0644) == 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       fsync(fd) == 0;
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary);
  }
  try {
    std::string const back = readFile(temporary);
    if (back != bytes) throw std::runtime_error(temporary + " does not read back as written");
    check(back);
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  fs::rename(temporary, path);
}

int64_t number(std::string const& text) {
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (std::exception const&) {
    throw Usage{};
  }
  if (used != text.size()) throw Usage{};
  return value;
}

std::string utcTime(int64_t seconds) {
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

int run(std::vector<std::string> const& args) {
  if (args.empty()) throw Usage{};
  std::string const& command = args[0];
  int64_t const now = static_cast<int64_t>(std::time(nullptr));

  if (command == "keys" && args.size() == 2) {
    // Only the public half is ever printed.
    std::cout << makeKey(args[1]) << "\n";
    return 0;
  }
  if (command == "package" && args.size() == 3) {
    Package const package = makePackage(args[1]);
    fs::path const path = fs::path(args[2]) / package.name;
    writeInPlace(path, package.bytes, [](std::string const& back) { checkPackage(back); });
    std::cout << path.string() << ": release " << package.facts.version << ", build " << package.facts.build << ", "
              << package.bytes.size() << " bytes, SHA-256 " << sha256Hex(package.bytes) << "\n";
    return 0;
  }
  if ((command == "manifest" || command == "notices") && args.size() >= 4) {
    ReleaseChoices choices;
    for (size_t i = 4; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) throw Usage{};
      std::string const& option = args[i];
      std::string const& value = args[i + 1];
      if (option == "--days") {
        choices.days = number(value);
      } else if (command == "manifest" && option == "--notes") {
        choices.notes = readFile(value);
      } else if (command == "manifest" && option == "--priority") {
        choices.priority = value;
      } else if (command == "manifest" && option == "--deadline") {
        choices.deadline = number(value);
      } else {
        throw Usage{};
      }
    }
    Seed const key(args[1]);
    fs::path const source = args[2];
    fs::path const out = args[3];
    if (command == "manifest") {
      std::string const text =
          signedManifest(key, source.filename().string(), readFile(source), choices, now);
      writeInPlace(out, text, [](std::string const&) {});
    } else {
      // Read with the companion's strict reader, so that a member given twice in a notice is refused rather
      // than taken last. That reader takes only an object, so the list is read as the value of one member;
      // anything after the list makes a second member and is refused.
      nlohmann::json const read = wendrake::services::protocol::parse(
          "{\"notices\":" + readFile(source) + "\n}", wendrake::services::release::kFeedMaximum);
      if (read.size() != 1) throw std::runtime_error("the notice list is no JSON array");
      nlohmann::json const& notices = read.at("notices");
      writeInPlace(out, signedFeed(key, notices, choices.days, now), [](std::string const&) {});
    }
    std::cout << out.string() << ": signed, issued " << utcTime(now) << ", expires "
              << utcTime(now + choices.days * 86400) << "\n";
    return 0;
  }
  throw Usage{};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (Usage const&) {
    std::cerr << kUsage;
    return 2;
  } catch (std::exception const& error) {
    std::cerr << "wendrake-publish: " << error.what() << "\n";
    return 1;
  }
}
