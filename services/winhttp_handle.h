#pragma once

// Owner of WinHTTP sessions, connections and requests, kept apart from the shared handle header so
// that only the code that talks HTTP sees winhttp.h.

#include <windows.h>
#include <winhttp.h>

#include "common/handles.h"

namespace wendrake::services {

namespace handle_traits {
struct Internet {
  using pointer = HINTERNET;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer value) noexcept { ::WinHttpCloseHandle(value); }
};
}  // namespace handle_traits

using InternetHandle = common::UniqueHandle<handle_traits::Internet>;

}  // namespace wendrake::services
