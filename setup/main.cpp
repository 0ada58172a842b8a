#include <windows.h>

#include "setup/entry.h"
#include "setup/operations.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The elevated installer is often opened from a folder the user can write (Downloads, an extracted
  // package): every system library loaded from here on must come from the system folder. The
  // registration call loads the input-method library with flags of its own.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  namespace setup = wendrake::setup;
  return setup::detail::setup_main(GetCommandLineW(), {setup::install, setup::uninstall, setup::recover_previous,
                                                       setup::cleanup_failed_upgrade});
}
