// setup_stamp <package folder>: stamps the list of the package's Payload into its WendrakeSetup.exe,
// as the package build does (StampPackage), for the host-side tests. Exit code 0 when stamped.
#include <exception>

#include "tests/support/installer/installer_tools.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 64;
  try {
    wendrake::testing::StampPackage(argv[1]);
    return 0;
  } catch (std::exception const&) {
    return 1;
  }
}
