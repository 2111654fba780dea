// Files and path mapping (file area).
#pragma once

#include <qvplatform/base.h>
