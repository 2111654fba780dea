// Path helpers and known folders (file area).
#pragma once

#include <qvplatform/base.h>
