// Queries of the process environment: temporary directory, program folder, byte order.
#ifndef PLENWOOD_ENV_H
#define PLENWOOD_ENV_H

#include "c/rc.h"
#include "c/strutil.h"
#include "c/types.h"

// The temporary directory ($TMPDIR, else /tmp) ending with '/'; a new string of the default factory that
// the caller releases.
RC EnvQueryTempPath(TarnString** path);
// The folder of the running program file ending with '/'; a new string that the caller releases.
// RC_MODULE_FILE_NAME when the program file cannot be determined.
RC EnvQueryModuleFileName(TarnString** folder);
// The byte order of the running machine.
ENDIAN_TYPE GetCurrentByteOrder(void);

#endif
