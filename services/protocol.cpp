#include "services/protocol.h"

#include "common/hex.h"
#include "common/utf8.h"

#include <set>
#include <stdexcept>

namespace wendrake::services::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSigningPrefix = "wendrake-cloud-v1";
constexpr size_t kMaxTextPoints = 2000;

[[noreturn]] void fail(char const* code) { throw std::runtime_error(code); }

// The value of one alphabet character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool blankPoint(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blankPoints(std::vector<char32_t> const& points) {
  for (char32_t c : points) {
    if (!blankPoint(c)) return false;
  }
  return true;
}

}  // namespace

std::string base64(void const* data, uint64_t size) {
  auto const* bytes = static_cast<unsigned char const*>(data);
  std::string text;
  text.reserve(static_cast<size_t>((size / 3 + (size % 3 != 0)) * 4));
  uint64_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t const group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  if (size - i == 1) {
    uint32_t const group = uint32_t{bytes[i]} << 16;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += "==";
  } else if (size - i == 2) {
    uint32_t const group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += '=';
  }
  return text;
}

std::vector<uint8_t> unbase64(std::string const& text, uint64_t maximum) {
  if (text.empty() || text.size() % 4 != 0) fail("invalid_base64");
  // The longest encoding of `maximum` bytes has ceil(maximum / 3) groups; counted in groups so that a
  // huge maximum cannot overflow.
  uint64_t const longestGroups = maximum / 3 + (maximum % 3 != 0);
  uint64_t const groups = text.size() / 4;
  if (groups > longestGroups) fail("invalid_base64");

  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(groups * 3));
  for (uint64_t g = 0; g < groups; ++g) {
    auto const* quad = reinterpret_cast<unsigned char const*>(text.data() + g * 4);
    bool const last = g + 1 == groups;
    int const a = sextet(quad[0]);
    int const b = sextet(quad[1]);
    if (a < 0 || b < 0) fail("invalid_base64");
    int c = sextet(quad[2]);
    int d = sextet(quad[3]);
    int padding = 0;
    if (c < 0) {
      if (quad[2] != '=' || quad[3] != '=' || !last) fail("invalid_base64");
      padding = 2;
      c = d = 0;
    } else if (d < 0) {
      if (quad[3] != '=' || !last) fail("invalid_base64");
      padding = 1;
      d = 0;
    }
    uint32_t const group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  if (bytes.size() > maximum) fail("noncanonical_base64");
  if (base64(bytes.data(), bytes.size()) != text) fail("noncanonical_base64");
  return bytes;
}

nlohmann::json parse(std::string const& text, uint64_t maximum) {
  if (text.empty() || text.size() > maximum) fail("json_size");
  // The JSON library takes a NUL byte for the end of its input and would accept whatever follows
  // it; no JSON text holds one, so it is the library's own syntax refusal.
  if (size_t const nul = text.find('\0'); nul != std::string::npos) {
    throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error while parsing value - NUL byte", nullptr);
  }
  // One key set per open object: the same key may repeat across objects, never within one.
  std::vector<std::set<std::string>> keys;
  auto const callback = [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!keys.back().insert(value.get_ref<std::string const&>()).second) fail("duplicate_json_key");
        break;
      case nlohmann::json::parse_event_t::object_end:
        keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  if (!value.is_object()) fail("json_object_required");
  return value;
}

std::vector<char32_t> scalars(std::string const& text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t value = 0;
    size_t const length = common::decode_utf8(text, i, value);
    if (length == 0) fail("invalid_utf8");
    points.push_back(value);
    i += length;
  }
  return points;
}

void validate_text(std::string const& text) {
  std::vector<char32_t> const points = scalars(text);
  if (points.empty() || points.size() > kMaxTextPoints) fail("invalid_text");
  for (char32_t c : points) {
    if (c == 0) fail("invalid_text");
  }
  if (blankPoints(points)) fail("invalid_text");
}

bool blank(std::string const& text) { return blankPoints(scalars(text)); }

std::vector<std::string> paragraphs(std::string const& text) {
  scalars(text);
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t separator = 0;
    if (text[i] == '\r') {
      separator = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (text[i] == '\n') {
      separator = 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      separator = 3;
    }
    if (separator == 0) {
      ++i;
      continue;
    }
    pieces.push_back(text.substr(start, i - start));
    i += separator;
    start = i;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string translation(nlohmann::json const& reply, std::string const& source) {
  nlohmann::json const& answer = reply.at("result").at("paragraphs");
  std::vector<std::string> const sources = paragraphs(source);
  if (!answer.is_array() || answer.size() != sources.size()) fail("invalid_answer");
  std::string joined;
  for (size_t i = 0; i < sources.size(); ++i) {
    nlohmann::json const& element = answer[i];
    if (!element.is_string()) fail("invalid_answer");
    std::string const& text = element.get_ref<std::string const&>();
    if (text.find('\0') != std::string::npos) fail("invalid_answer");
    // An element built outside the parser may hold invalid UTF-8: that is a bad answer too.
    bool single = false;
    bool elementBlank = false;
    try {
      single = paragraphs(text).size() == 1;
      elementBlank = blank(text);
    } catch (std::runtime_error const&) {
      fail("invalid_answer");
    }
    if (!single || elementBlank != blank(sources[i])) fail("invalid_answer");
    if (i != 0) joined += '\n';
    joined += text;
  }
  return joined;
}

std::string signing_bytes(std::string const& path, int64_t timestamp, std::string const& nonce,
                          std::string const& digest) {
  if (path != "/v1/learning" || timestamp < 0 || !common::is_lower_hex(nonce, 32) || !common::is_lower_hex(digest, 64)) {
    fail("invalid_signing_input");
  }
  std::string message(kSigningPrefix);
  message += "\nPOST\n";
  message += path;
  message += '\n';
  message += std::to_string(timestamp);
  message += '\n';
  message += nonce;
  message += '\n';
  message += digest;
  return message;
}

}  // namespace wendrake::services::protocol
