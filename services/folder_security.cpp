#include "services/folder_security.h"

namespace wendrake::services::detail {

std::wstring folderSddl(std::wstring const& userSid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + userSid + L")";
}

}  // namespace wendrake::services::detail
