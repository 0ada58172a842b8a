// The job routine that later work brings: until then an install fails, which the worker reports as
// an unusable state.
#include <stdexcept>

#include "services/release/manager_impl.h"

namespace wendrake::services::release {

void Manager::Impl::install(Release const&) { throw std::runtime_error("release_job_unavailable"); }

}  // namespace wendrake::services::release
