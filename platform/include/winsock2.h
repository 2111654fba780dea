// Winsock 2 (net area).
#pragma once

#include <windows.h>
#include <qvplatform/winsock.h>
