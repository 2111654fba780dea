// Kernel objects, handles, waits, critical sections, threads, completion ports, timers, thread-pool waits (kernel area).
#pragma once

#include <qvplatform/base.h>
