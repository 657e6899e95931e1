/*
 * Formats text and parses numbers under the "C" locale, so a decimal point stays a dot whatever
 * locale the process has set. One shared handle, made on first use, serves every call. Formatting
 * and the scope object switch the calling thread to it and back; the parsers pass it along
 * instead.
 */
#include "c/textformat.h"

#include "c/error.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

ENGINE_SOURCE("c/platform/textformat");

static locale_t cLocale()
{
    // Initialised once even if threads race here; a failure is kept too, not retried.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

RC TextFormatV(char* buffer, size_t size, size_t* length, const char* format, va_list arguments)
{
    RC_REQUIRE(buffer != nullptr && size > 0 && format != nullptr);
    // uselocale changes only the calling thread, so other threads keep their own setting.
    const locale_t c = cLocale();
    // A thread without a locale of its own gets LC_GLOBAL_LOCALE back, which is not zero, so it is
    // restored too.
    const locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
    const int written = vsnprintf(buffer, size, format, arguments);
    if (previous != static_cast<locale_t>(0))
        uselocale(previous);
    if (written < 0) {
        buffer[0] = '\0';
        return RC_FAIL(RC_INVALID_FORMAT);
    }
    // vsnprintf returns the untruncated length: 10 characters into a size of 8 store 7 and the
    // terminator, so the length is 7 and the call succeeds.
    if (length != nullptr)
        *length = static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
    return RC_SUCCESS;
}

RC TextFormat(char* buffer, size_t size, size_t* length, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const RC rc = TextFormatV(buffer, size, length, format, arguments);
    va_end(arguments);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// The handle is missing only when the C library could not make even the "C" locale; the process locale is
// then the best there is.
double TextToDouble(const char* text, char** end)
{
    const locale_t c = cLocale();
    if (c == static_cast<locale_t>(0))
        return strtod(text, end);
    return strtod_l(text, end, c);
}

int64_t TextToInt64(const char* text, char** end, int base)
{
    const locale_t c = cLocale();
    if (c == static_cast<locale_t>(0))
        return strtoll(text, end, base);
    return strtoll_l(text, end, base, c);
}

TextCLocaleScope::TextCLocaleScope() : previous_(nullptr)
{
    const locale_t c = cLocale();
    if (c != static_cast<locale_t>(0))
        previous_ = uselocale(c);
}

TextCLocaleScope::~TextCLocaleScope()
{
    // Nested scopes must end in reverse order, on the thread that made them.
    if (previous_ != nullptr)
        uselocale(static_cast<locale_t>(previous_));
}
