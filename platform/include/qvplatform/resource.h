// Embedded resources and version information (loader area).
#pragma once

#include <qvplatform/base.h>
