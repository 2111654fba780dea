// The Windows subset that the code is written against; see platform/ for each area.
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/config.h>
#include <qvplatform/trace.h>
#include <qvplatform/nls.h>
#include <qvplatform/crtstring.h>
#include <qvplatform/guid.h>
#include <qvplatform/processenv.h>
#include <qvplatform/locale.h>
#include <qvplatform/memory.h>
#include <qvplatform/kernel.h>
#include <qvplatform/process.h>
#include <qvplatform/com.h>
#include <qvplatform/user.h>
#include <qvplatform/file.h>
#include <qvplatform/console.h>
#include <qvplatform/shell.h>
#include <qvplatform/loader.h>
#include <qvplatform/resource.h>
#include <qvplatform/registry.h>
#include <qvplatform/security.h>
#include <qvplatform/oleaut.h>
#include <qvplatform/systime.h>
#include <qvplatform/debug.h>
