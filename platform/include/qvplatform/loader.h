// Modules: LoadLibraryExW, GetProcAddress, GetModuleHandleExW, GetModuleFileNameW (loader area).
#pragma once

#include <qvplatform/base.h>
