// Private to the engine: not installed, not for host programs.
// The binary-template driver script (c/templatedriver.py), embedded in the library at build time.
#ifndef PLENWOOD_TEMPLATEDRIVER_H
#define PLENWOOD_TEMPLATEDRIVER_H

#include <stddef.h>

extern const char kTemplateDriverText[];
extern const size_t kTemplateDriverSize; // bytes, without the terminating NUL

#endif
