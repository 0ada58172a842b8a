// The job routines that later work brings: until then the start-up restore does nothing, and every
// other job fails, which the worker reports as an unusable state for the jobs the user asked for.
#include <stdexcept>

#include "services/release/manager_impl.h"

namespace wendrake::services::release {

void Manager::Impl::restoreCached() {}
void Manager::Impl::tickJob() { throw std::runtime_error("release_job_unavailable"); }
void Manager::Impl::update(bool) { throw std::runtime_error("release_job_unavailable"); }
void Manager::Impl::notices(bool) { throw std::runtime_error("release_job_unavailable"); }
void Manager::Impl::read(std::vector<std::string> const&) { throw std::runtime_error("release_job_unavailable"); }
void Manager::Impl::install(Release const&) { throw std::runtime_error("release_job_unavailable"); }

}  // namespace wendrake::services::release
