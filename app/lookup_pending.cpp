// Until the local lookup is built it finds nothing.
#include "app/lookup.h"

namespace wendrake::app::learning {

std::wstring LookupLocal(std::wstring const&) { return {}; }

}  // namespace wendrake::app::learning
