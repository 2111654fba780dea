// Window system: message queues, window classes, windows, messages, window timers (user area).
#pragma once

#include <qvplatform/base.h>
