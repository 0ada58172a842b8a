#include "scripts/publish/version_resource.h"

#include "scripts/publish/bytes.h"
#include "scripts/publish/pe_resource.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace wendrake::publish {
namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error("version resource: " + what); }

using Bytes = detail::LittleEndian;

// One node of the VS_VERSIONINFO tree: its key, its value's bytes and its children's span.
struct Node {
  std::u16string key;
  std::string_view value;
  size_t childrenAt = 0;
  size_t end = 0;
  uint16_t type = 0;
};

size_t align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

Node node(Bytes const& in, size_t at) {
  Node n;
  size_t const length = in.u16(at);
  uint16_t const valueLength = in.u16(at + 2);
  n.type = in.u16(at + 4);
  if (length < 6) fail("a node shorter than its header");
  n.end = at + length;
  in.view(at, length);
  size_t key = at + 6;
  for (;;) {
    if (key + 2 > n.end) fail("a key without its end");
    char16_t const c = in.u16(key);
    key += 2;
    if (c == 0) break;
    n.key.push_back(c);
  }
  size_t const valueAt = align4(key);
  // A text value's length counts characters, any other value's bytes.
  size_t const valueBytes = n.type == 1 ? 2 * size_t{valueLength} : valueLength;
  if (valueAt + valueBytes > n.end) {
    if (valueBytes != 0) fail("a value past its node");
  }
  n.value = valueBytes == 0 ? std::string_view() : in.view(valueAt, valueBytes);
  n.childrenAt = std::min(align4(valueAt + valueBytes), n.end);
  return n;
}

std::vector<Node> children(Bytes const& in, Node const& parent) {
  std::vector<Node> found;
  size_t at = parent.childrenAt;
  while (at + 6 <= parent.end) {
    Node child = node(in, at);
    if (child.end > parent.end) fail("a child past its parent");
    at = align4(child.end);
    found.push_back(std::move(child));
  }
  return found;
}

char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// VerQueryValue finds keys without regard to ASCII letter case.
bool sameKey(std::u16string const& a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Node const* child(std::vector<Node> const& nodes, std::u16string_view key) {
  for (Node const& n : nodes) {
    if (sameKey(n.key, key)) return &n;
  }
  return nullptr;
}

std::string utf8(std::u16string const& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      fail("a lone surrogate in a string");
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string hex8(uint32_t value) {
  static char16_t const digits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[value >> shift & 0xF]);
  return text;
}

// The text of a string node, up to its first NUL.
std::u16string text(Node const& n) {
  std::u16string out;
  Bytes const value(n.value, "version resource");
  for (size_t at = 0; at + 1 < value.size(); at += 2) {
    char16_t const c = value.u16(at);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

ProgramVersion readProgramVersion(std::string const& image) {
  Bytes const info(resourceData(image, kVersionResource, {}, "version resource"), "version resource");

  Node const top = node(info, 0);
  if (top.key != u"VS_VERSION_INFO" || top.value.size() < 52) fail("no VS_VERSION_INFO");
  Bytes const fixed(top.value, "version resource");
  if (fixed.u32(0) != kFixedSignature) fail("no fixed file information");
  ProgramVersion version;
  version.build = static_cast<uint16_t>(fixed.u32(20) & 0xFFFF);

  std::vector<Node> const blocks = children(info, top);
  std::vector<std::u16string> tables;
  if (Node const* vars = child(blocks, u"VarFileInfo")) {
    if (Node const* translation = child(children(info, *vars), u"Translation");
        translation && translation->value.size() >= 4) {
      uint32_t const pair = Bytes(translation->value, "version resource").u32(0);
      tables.push_back(hex8((pair & 0xFFFF) << 16 | pair >> 16));
    }
  }
  for (char16_t const* fallback : {u"040904B0", u"040904E4", u"04090000"}) tables.push_back(fallback);

  Node const* strings = child(blocks, u"StringFileInfo");
  if (!strings) fail("no StringFileInfo");
  std::vector<Node> const languages = children(info, *strings);
  for (std::u16string const& table : tables) {
    Node const* language = child(languages, table);
    if (!language) continue;
    std::vector<Node> const values = children(info, *language);
    Node const* product = child(values, u"ProductVersion");
    if (!product) continue;
    version.productVersion = utf8(text(*product));
    return version;
  }
  fail("no ProductVersion string");
}

}  // namespace wendrake::publish
