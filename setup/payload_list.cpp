#include "setup/payload_list.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/hex.h"
#include "common/utf8.h"

namespace wendrake::setup::detail {

namespace {

bool parse_number(std::string_view text, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text.size() > 19) return false;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool valid_name(std::string_view name) {
  if (name.empty() || !common::is_strict_utf8(name)) return false;
  size_t start = 0;
  for (;;) {
    size_t const end = std::min(name.find('/', start), name.size());
    std::string_view const part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char const c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// A line of the list up to its LF, which must be there.
bool take_line(std::string_view& text, std::string_view& line) {
  size_t const end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::string format_payload_list(std::vector<PayloadFile> files) {
  std::sort(files.begin(), files.end(), [](PayloadFile const& a, PayloadFile const& b) { return a.name < b.name; });
  std::string text = std::string(kPayloadListTag) + " " + std::to_string(files.size()) + "\n";
  for (PayloadFile const& file : files) text += file.sha256 + " " + std::to_string(file.size) + " " + file.name + "\n";
  return text;
}

std::optional<std::vector<PayloadFile>> parse_payload_list(std::string_view text) {
  std::string_view line;
  std::string_view const tag = std::string_view(kPayloadListTag);
  if (!take_line(text, line) || !line.starts_with(tag) || line.size() < tag.size() + 2 || line[tag.size()] != ' ') {
    return std::nullopt;
  }
  uint64_t count = 0;
  // Each line holds at least 68 bytes, which bounds the count before anything is reserved.
  if (!parse_number(line.substr(tag.size() + 1), count) || count > text.size() / 68) return std::nullopt;
  std::vector<PayloadFile> files;
  files.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (!take_line(text, line) || line.size() < 68 || line[64] != ' ') return std::nullopt;
    PayloadFile file;
    file.sha256 = std::string(line.substr(0, 64));
    size_t const gap = line.find(' ', 65);
    if (!common::is_lower_hex(file.sha256, 64) || gap == std::string_view::npos ||
        !parse_number(line.substr(65, gap - 65), file.size) || file.size > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    file.name = std::string(line.substr(gap + 1));
    if (!valid_name(file.name) || (!files.empty() && !(files.back().name < file.name))) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (!text.empty()) return std::nullopt;
  return files;
}

}  // namespace wendrake::setup::detail
