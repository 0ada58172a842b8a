#pragma once

// The version resource of a Windows program, read from the bytes of its PE file on any machine.

#include <cstdint>
#include <string>

namespace wendrake::publish {

struct ProgramVersion {
  // The "ProductVersion" string, UTF-8, of the string table that Windows' FileVersionInfo reads: the
  // one of the first language and code page that "\VarFileInfo\Translation" names, else 040904B0,
  // 040904E4 or 04090000.
  std::string productVersion;
  // The last of the four places of the fixed product version, where the build writes its build number.
  uint16_t build = 0;
};

// Throws std::runtime_error for a file that is not a PE image with exactly one version resource of
// that form.
ProgramVersion readProgramVersion(std::string const& image);

}  // namespace wendrake::publish
