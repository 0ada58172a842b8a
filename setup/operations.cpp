#include "setup/operations.h"

#include <stdexcept>

namespace wendrake::setup {

// Not built yet: each refuses without changing anything, so that no run reports an installation,
// removal or recovery that did not happen.
int uninstall(bool) { throw std::runtime_error("operation_not_built"); }
int recover_previous(bool) { throw std::runtime_error("operation_not_built"); }
int cleanup_failed_upgrade(bool) { throw std::runtime_error("operation_not_built"); }

}  // namespace wendrake::setup
