// The system header of that name: here one part of the platform's <windows.h>.
#pragma once

#include <windows.h>
