// The COM error object _com_error (strings area).
#pragma once

#include <windows.h>
