// The staged WendrakeSetup.exe of the install job's tests: it records its start (launch_record.h) to
// WENDRAKE_TEST_SETUP_MARKER and ends.
#include <windows.h>

#include "tests/support/install_standins/launch_record.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  try {
    wendrake::testing::standins::WriteRecord(wendrake::testing::standins::Environment(L"WENDRAKE_TEST_SETUP_MARKER"),
                                             wendrake::testing::standins::LaunchRecord());
    return 0;
  } catch (...) {
    return 90;
  }
}
