// BSTR, VARIANT, SAFEARRAY (oleaut area).
#pragma once

#include <qvplatform/base.h>
