// Public header, installed for host programs (include/plenwood/c).
// Queries of the process environment: temporary directory, program folder, stack, byte order.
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
// Stack of the calling thread: the bytes left below the caller's frame, and the size a new thread gets when
// its creator names none. RC_NOT_IMPLEMENTED when the thread's stack cannot be found.
RC EnvQueryStack(uint64_t* remaining, uint64_t* threadDefault);
// The machine's physical memory in bytes. RC_NOT_IMPLEMENTED when the system does not tell it.
RC EnvQueryPhysicalMemory(uint64_t* bytes);
// The process's own id and process group, for telling signals aimed at the process itself.
void EnvQueryProcess(int64_t* process, int64_t* group);
// Makes the symbols of the loaded shared object that holds the address visible to objects loaded later, as if
// it had been loaded globally: a host may load the engine, and with it the libraries it links, privately
// (dlopen with RTLD_LOCAL), and an embedded interpreter's extension modules expect its symbols. Nothing for
// an object already global. RC_NOT_IMPLEMENTED when the address lies in no loaded object.
RC EnvShareLibrarySymbols(const void* address);
// The byte order of the running machine.
ENDIAN_TYPE GetCurrentByteOrder(void);

#endif
