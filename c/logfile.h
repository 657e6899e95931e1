// Public header, installed for host programs (include/plenwood/c).
// The text-file destination of the message log: one message text per line.
#ifndef PLENWOOD_LOGFILE_H
#define PLENWOOD_LOGFILE_H

#include "c/log.h"

// The file destination's operations. Its create takes the LOGDEST_* flags, cast to a pointer, as its open
// parameter; its open creates or empties the file at a UTF-8 path. The table is static.
const LOGDEST_FUNCTIONS* LogFileQueryFunctions(void);

#endif
