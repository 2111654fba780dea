// Tokens, SIDs and privileges (security area).
#pragma once

#include <qvplatform/base.h>
