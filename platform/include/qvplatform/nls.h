// Code pages and conversions: WideCharToMultiByte, MultiByteToWideChar (strings area).
#pragma once

#include <qvplatform/base.h>
