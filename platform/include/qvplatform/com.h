// COM apartments: CoInitializeEx, CoUninitialize (kernel area).
#pragma once

#include <qvplatform/base.h>
