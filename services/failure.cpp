#include "services/failure.h"

namespace wendrake::services::detail {

void storageFailure() { throw Failure(kStorageMessage); }

void networkFailure() { throw Failure(kNetworkMessage); }

}  // namespace wendrake::services::detail
