#pragma once

// A plain ZIP archive, written and read in memory: no ZIP64, no data descriptors, no extra fields and
// no comment, which is all an update package needs. The writer makes the same bytes for the same
// entries (fixed time stamps, the given order); the reader takes any archive of that plain form apart
// and checks each entry's sizes and CRC-32 against its data.

#include <cstdint>
#include <string>
#include <vector>

namespace wendrake::publish {

struct ZipEntry {
  std::string name;
  std::string data;
  // What the archive says of the entry beyond its data; the writer always writes 0 (made on MS-DOS).
  uint32_t externalAttributes = 0;
  uint8_t madeBySystem = 0;
};

// The archive of `entries` in their order, each deflated unless deflating does not make it smaller;
// with `deflate` false every entry is stored, which is quicker for an archive read back at once.
std::string writeZip(std::vector<ZipEntry> const& entries, bool deflate = true);

// The entries of `archive` in the order of its central directory; throws std::runtime_error for an
// archive that is not of the plain form or whose data does not match its sizes and CRC-32.
std::vector<ZipEntry> readZip(std::string const& archive);

}  // namespace wendrake::publish
