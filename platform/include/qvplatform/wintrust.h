// Trust-verification result codes.
#pragma once

#include <qvplatform/base.h>

// The top bit is set, so both are failure codes.
#define TRUST_E_FAIL ((HRESULT)0x800B010BL)
#define TRUST_E_NOSIGNATURE ((HRESULT)0x800B0100L)
