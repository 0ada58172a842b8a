#pragma once

// The installer's four operations: install or upgrade, uninstall, recovery of the previous version
// and clean-up of a failed upgrade.

namespace wendrake::setup {

int install(bool quiet);
int uninstall(bool quiet);
int recover_previous(bool quiet);
int cleanup_failed_upgrade(bool quiet);

}  // namespace wendrake::setup
