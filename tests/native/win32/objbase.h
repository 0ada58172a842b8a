#pragma once

// Stand-in: the shared handle owners name CoTaskMemFree only (see windows.h beside this file).

#include "windows.h"

void CoTaskMemFree(void* memory);
