// Class-library strings: CStringW, CStringA, CAtlException (strings area).
#pragma once

#include <windows.h>
