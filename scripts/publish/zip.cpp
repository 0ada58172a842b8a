#include "scripts/publish/zip.h"

#include "scripts/publish/bytes.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace wendrake::publish {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersion = 20;  // deflate
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
// 1980-01-01 00:00:00, the first time MS-DOS dates can hold: no entry carries the time of its build.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (1 << 5) | 1;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error("zip: " + what); }

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

uint32_t narrow32(size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) fail("an archive of 4 GiB or more needs ZIP64");
  return static_cast<uint32_t>(value);
}

uint32_t crc(std::string const& data) {
  uLong value = crc32(0, Z_NULL, 0);
  size_t offset = 0;
  while (offset < data.size()) {
    uInt const piece = static_cast<uInt>(std::min<size_t>(data.size() - offset, 1u << 30));
    value = crc32(value, reinterpret_cast<Bytef const*>(data.data() + offset), piece);
    offset += piece;
  }
  return static_cast<uint32_t>(value);
}

// Raw deflate at zlib's default level: the same input gives the same output with the same zlib.
std::string deflated(std::string const& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int const status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) fail("deflate");
  return out;
}

std::string inflated(std::string_view data, size_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) fail("inflateInit2");
  std::string out(size, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int const status = inflate(&stream, Z_FINISH);
  bool const whole = status == Z_STREAM_END && stream.total_out == size && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) fail("an entry's data does not inflate to its size");
  return out;
}


}  // namespace

std::string writeZip(std::vector<ZipEntry> const& entries, bool deflate) {
  if (entries.size() > 0xFFFF) fail("more than 65535 entries needs ZIP64");
  std::string archive;
  std::string directory;
  for (ZipEntry const& entry : entries) {
    std::string packed = deflate ? deflated(entry.data) : std::string();
    uint16_t method = kDeflated;
    if (!deflate || packed.size() >= entry.data.size()) {
      packed = entry.data;
      method = kStored;
    }
    uint32_t const checksum = crc(entry.data);
    uint32_t const offset = narrow32(archive.size());
    auto const common = [&](std::string& out) {
      put16(out, kVersion);
      put16(out, 0);  // flags: no encryption, no data descriptor
      put16(out, method);
      put16(out, kDosTime);
      put16(out, kDosDate);
      put32(out, checksum);
      put32(out, narrow32(packed.size()));
      put32(out, narrow32(entry.data.size()));
      put16(out, static_cast<uint16_t>(entry.name.size()));
      put16(out, 0);  // extra field
    };
    if (entry.name.size() > 0xFFFF) fail("a name longer than 65535 bytes");
    put32(archive, kLocalSignature);
    common(archive);
    archive += entry.name;
    archive += packed;

    put32(directory, kCentralSignature);
    put16(directory, static_cast<uint16_t>(entry.madeBySystem << 8 | kVersion));
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, entry.externalAttributes);
    put32(directory, offset);
    directory += entry.name;
  }
  uint32_t const directoryOffset = narrow32(archive.size());
  archive += directory;
  put32(archive, kEndSignature);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint16_t>(entries.size()));
  put16(archive, static_cast<uint16_t>(entries.size()));
  put32(archive, narrow32(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);  // comment
  narrow32(archive.size());
  return archive;
}

std::vector<ZipEntry> readZip(std::string const& archive) {
  detail::LittleEndian const in(archive, "zip");
  if (archive.size() < kEndSize) fail("truncated archive");
  size_t const end = archive.size() - kEndSize;
  if (in.u32(end) != kEndSignature || in.u16(end + 20) != 0) fail("no end record at the end (or a comment)");
  uint16_t const count = in.u16(end + 10);
  uint32_t const directorySize = in.u32(end + 12);
  uint32_t const directoryOffset = in.u32(end + 16);
  if (in.u16(end + 4) != 0 || in.u16(end + 6) != 0 || in.u16(end + 8) != count ||
      static_cast<uint64_t>(directoryOffset) + directorySize != end) {
    fail("a split archive or a misplaced central directory");
  }

  std::vector<ZipEntry> entries;
  size_t at = directoryOffset;
  for (uint16_t i = 0; i < count; ++i) {
    if (in.u32(at) != kCentralSignature) fail("a broken central directory");
    uint16_t const flags = in.u16(at + 8);
    uint16_t const method = in.u16(at + 10);
    uint32_t const checksum = in.u32(at + 16);
    uint32_t const packedSize = in.u32(at + 20);
    uint32_t const size = in.u32(at + 24);
    uint16_t const nameLength = in.u16(at + 28);
    size_t const tail = static_cast<size_t>(in.u16(at + 30)) + in.u16(at + 32);
    ZipEntry entry;
    entry.madeBySystem = static_cast<uint8_t>(in.u16(at + 4) >> 8);
    entry.externalAttributes = in.u32(at + 38);
    uint32_t const local = in.u32(at + 42);
    entry.name = std::string(in.view(at + kCentralSize, nameLength));
    at += kCentralSize + nameLength + tail;
    if (at > end) fail("a broken central directory");
    if ((flags & ~0x0800u) != 0) fail(entry.name + ": encrypted, or sizes in a data descriptor");
    if (method != kStored && method != kDeflated) fail(entry.name + ": neither stored nor deflated");

    if (in.u32(local) != kLocalSignature || in.u16(local + 6) != flags || in.u16(local + 8) != method ||
        in.u32(local + 14) != checksum || in.u32(local + 18) != packedSize || in.u32(local + 22) != size ||
        in.view(local + kLocalSize, in.u16(local + 26)) != entry.name) {
      fail(entry.name + ": the local header differs from the central directory");
    }
    size_t const dataAt = local + kLocalSize + in.u16(local + 26) + in.u16(local + 28);
    if (dataAt + packedSize > directoryOffset) fail(entry.name + ": data past the central directory");
    std::string_view const packed = in.view(dataAt, packedSize);
    if (method == kStored) {
      if (packedSize != size) fail(entry.name + ": stored with two sizes");
      entry.data = std::string(packed);
    } else {
      entry.data = inflated(packed, size);
    }
    if (crc(entry.data) != checksum) fail(entry.name + ": CRC-32 mismatch");
    entries.push_back(std::move(entry));
  }
  if (at != end) fail("a broken central directory");
  return entries;
}

}  // namespace wendrake::publish
