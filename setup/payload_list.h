#pragma once

// The list of the payload's files that the package build writes into the installer, and its reader.
// No Windows header: the publishing tool, built for the build machine, reads the same list with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrake::setup::detail {

// The installer's resource (RT_RCDATA) that holds the payload list.
inline constexpr wchar_t kPayloadListResource[] = L"WENDRAKE_PAYLOAD";
inline constexpr char kPayloadListTag[] = "WENDRAKE-PAYLOAD-1";

// One file of the payload as the list names it: its path relative to Payload in UTF-8 with '/' between
// the parts, its size and its SHA-256 in lower-case hexadecimal.
struct PayloadFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// The list's text: "WENDRAKE-PAYLOAD-1 <count>" and LF, then one line "<sha256> <size> <name>" and LF for
// each file, in byte order of the names. The build writes the same text (cmake/payload-list.cmake).
std::string format_payload_list(std::vector<PayloadFile> files);
// The files of a list text, nullopt unless it is exactly what format_payload_list writes: a count that
// matches, decimal numbers without leading zeros, names in strictly rising order, each strict UTF-8
// made of non-empty parts other than "." and ".." without '\', ':' or control characters.
std::optional<std::vector<PayloadFile>> parse_payload_list(std::string_view text);

}  // namespace wendrake::setup::detail
