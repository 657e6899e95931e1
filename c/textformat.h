// printf-style formatting that ignores the process locale, so engine number text never depends on it.
#ifndef PLENWOOD_TEXTFORMAT_H
#define PLENWOOD_TEXTFORMAT_H

#include "c/rc.h"

#include <stdarg.h>
#include <stddef.h>

// Formats into buffer in the "C" locale, cut to fit and NUL-terminated; `length` (optional) receives
// the length written. 13 when the format cannot be rendered.
RC TextFormatV(char* buffer, size_t size, size_t* length, const char* format, va_list arguments)
    __attribute__((format(printf, 4, 0)));
RC TextFormat(char* buffer, size_t size, size_t* length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#endif
