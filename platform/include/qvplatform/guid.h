// GUID text: StringFromGUID2, IIDFromString, CLSIDFromString (strings area).
#pragma once

#include <qvplatform/base.h>
