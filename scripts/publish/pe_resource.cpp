#include "scripts/publish/pe_resource.h"

#include "scripts/publish/bytes.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace wendrake::publish {
namespace {

constexpr uint32_t kSubdirectory = 0x80000000;
constexpr uint32_t kNamed = 0x80000000;

using Bytes = detail::LittleEndian;

struct Section {
  uint32_t address, virtualSize, rawSize, rawOffset;
};

class Reader {
 public:
  explicit Reader(std::string const& what) : what_(what) {}
  [[noreturn]] void fail(std::string const& detail) const { throw std::runtime_error(what_ + ": " + detail); }

  // The file offset of `size` bytes at relative virtual address `rva`.
  size_t fileOffset(std::vector<Section> const& sections, uint32_t rva, uint32_t size) const {
    for (Section const& s : sections) {
      uint64_t const extent = std::max(s.virtualSize, s.rawSize);
      if (rva >= s.address && static_cast<uint64_t>(rva) + size <= s.address + extent) {
        if (static_cast<uint64_t>(rva - s.address) + size > s.rawSize) fail("data beyond its section's bytes");
        return s.rawOffset + (rva - s.address);
      }
    }
    fail("an address outside every section");
  }

  // The one entry of a resource directory level: the one with `id`, or named `name`, or, with
  // neither, the level's only entry.
  uint32_t directoryEntry(Bytes const& tree, size_t level, std::optional<uint32_t> id, std::u16string_view name) const {
    size_t const count = static_cast<size_t>(tree.u16(level + 12)) + tree.u16(level + 14);
    std::optional<uint32_t> found;
    size_t matches = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t const entry = level + 16 + 8 * i;
      uint32_t const key = tree.u32(entry);
      if (id && key != *id) continue;
      if (!name.empty() && (!(key & kNamed) || !sameName(tree, key & ~kNamed, name))) continue;
      ++matches;
      found = tree.u32(entry + 4);
    }
    bool const chosen = id || !name.empty();
    if (matches != 1) fail(chosen ? "no " + what_ + ", or more than one" : "more than one " + what_);
    return *found;
  }

 private:
  // A directory entry's name: its length in UTF-16 units, then the units.
  static bool sameName(Bytes const& tree, size_t at, std::u16string_view name) {
    if (tree.u16(at) != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (tree.u16(at + 2 + 2 * i) != name[i]) return false;
    }
    return true;
  }

  std::string what_;
};

}  // namespace

std::string_view resourceData(std::string const& image, uint32_t type, std::u16string_view name,
                              std::string const& what) {
  Reader const reader(what);
  Bytes const in(image, what.c_str());
  if (in.view(0, 2) != "MZ") reader.fail("not a PE image");
  size_t const pe = in.u32(0x3C);
  if (in.view(pe, 4) != std::string_view("PE\0\0", 4)) reader.fail("not a PE image");
  size_t const sectionCount = in.u16(pe + 6);
  size_t const optional = pe + 24;
  size_t const optionalSize = in.u16(pe + 20);
  uint16_t const magic = in.u16(optional);
  size_t const directories = optional + (magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0);
  if (directories == optional) reader.fail("an unknown optional header");
  size_t const directoryCount = in.u32(directories - 4);
  if (directoryCount < 3 || directories + 8 * 3 > optional + optionalSize) reader.fail("no resource directory");
  uint32_t const resources = in.u32(directories + 16);
  uint32_t const resourcesSize = in.u32(directories + 20);
  if (resources == 0 || resourcesSize == 0) reader.fail("no resources");

  std::vector<Section> sections;
  for (size_t i = 0; i < sectionCount; ++i) {
    size_t const s = optional + optionalSize + 40 * i;
    sections.push_back({in.u32(s + 12), in.u32(s + 8), in.u32(s + 16), in.u32(s + 20)});
  }
  size_t const root = reader.fileOffset(sections, resources, resourcesSize);
  Bytes const tree(in.view(root, resourcesSize), what.c_str());

  // The type, then its name (or its one name), then its one language.
  uint32_t offset = reader.directoryEntry(tree, 0, type, {});
  for (int level = 0; level < 2; ++level) {
    if (!(offset & kSubdirectory)) reader.fail("a " + what + " without its levels");
    offset = reader.directoryEntry(tree, offset & ~kSubdirectory, std::nullopt, level == 0 ? name : std::u16string_view());
  }
  if (offset & kSubdirectory) reader.fail("a " + what + " with too many levels");
  uint32_t const dataAddress = tree.u32(offset);
  uint32_t const dataSize = tree.u32(offset + 4);
  return in.view(reader.fileOffset(sections, dataAddress, dataSize), dataSize);
}

}  // namespace wendrake::publish
