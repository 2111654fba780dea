// Registry hives, views and keys (registry area).
#pragma once

#include <qvplatform/base.h>
