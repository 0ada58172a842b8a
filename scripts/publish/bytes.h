#pragma once

// Little-endian fields read out of a byte string, bounds-checked: what the ZIP and PE readers share.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendrake::publish::detail {

class LittleEndian {
 public:
  // `what` names the format in the error of a read past the end.
  LittleEndian(std::string_view bytes, char const* what) : bytes_(bytes), what_(what) {}
  uint16_t u16(size_t at) const {
    need(at, 2);
    return static_cast<uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
  std::string_view view(size_t at, size_t size) const {
    need(at, size);
    return bytes_.substr(at, size);
  }
  size_t size() const { return bytes_.size(); }

 private:
  void need(size_t at, size_t size) const {
    if (at > bytes_.size() || size > bytes_.size() - at) throw std::runtime_error(std::string(what_) + ": truncated");
  }
  uint32_t byte(size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  std::string_view bytes_;
  char const* what_;
};

}  // namespace wendrake::publish::detail
