// User and system UI languages: GetUserDefaultUILanguage, GetSystemDefaultUILanguage (locale area).
#pragma once

#include <qvplatform/base.h>
