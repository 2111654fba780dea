// Winsock 2 name resolution (net area).
#pragma once

#include <winsock2.h>
