#pragma once

// The input method's handle owners are the project's shared ones.
#include "common/handles.h"

namespace wendrake::ime {

using common::UniqueHandle;
namespace handle_traits = common::handle_traits;

using common::CoTaskPointer;
using common::EventHandle;
using common::FileHandle;
using common::GdiHandle;
using common::KernelHandle;
using common::LocalPointer;
using common::MappingHandle;
using common::MappingView;
using common::ModuleHandle;
using common::MutexHandle;
using common::RegKey;
using common::WindowHandle;

}  // namespace wendrake::ime
