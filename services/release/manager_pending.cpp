// Until the release manager is built, constructing one fails, so the companion runs without update
// and notice checks and says so in its update status field.
#include "services/release/manager.h"

#include <stdexcept>

namespace wendrake::services::release {

class Manager::Impl {};

Manager::Manager(int64_t, std::string, std::function<void(Event)>) {
  throw std::runtime_error("release_manager_unavailable");
}

Manager::~Manager() = default;

void Manager::tick() {}
void Manager::checkUpdates() {}
void Manager::checkNotices() {}
void Manager::install(Release const&) {}
void Manager::cancelInstall() {}
void Manager::markRead(std::vector<std::string> const&) {}

}  // namespace wendrake::services::release
