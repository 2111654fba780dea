// Process heap and virtual memory: HeapAlloc, VirtualAlloc, GetSystemInfo (memory area).
#pragma once

#include <qvplatform/base.h>
