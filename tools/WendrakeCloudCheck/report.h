#pragma once

// The report helpers of WendrakeCloudCheck, here so that the tests can reach them.

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace wendrake::cloudcheck::detail {

// The UTF-8 form of a client message for the report; an oversized or badly encoded message is
// replaced by its code, so that the report is always valid UTF-8.
inline std::string SafeMessage(std::wstring const& message) {
  if (message.size() > 512) return "client_message_oversize";
  return common::wide_to_utf8(message).value_or("client_message_encoding_error");
}

// The report as one compact line, keys in byte order, raw UTF-8, ending in one LF. Standard output
// must be in binary mode, or the C runtime writes CR LF.
inline std::string ReportLine(nlohmann::json const& report) {
  if (!report.is_object()) throw std::runtime_error("json_object_required");
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

inline void Print(nlohmann::json const& report) {
  std::string const line = ReportLine(report);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error("write_failed");
  }
}

}  // namespace wendrake::cloudcheck::detail
