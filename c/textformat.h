// Private to the engine: not installed, not for host programs.
// printf-style formatting and number parsing that ignore the process locale, so engine number text never
// depends on it.
#ifndef PLENWOOD_TEXTFORMAT_H
#define PLENWOOD_TEXTFORMAT_H

#include "c/rc.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

// Upper-case hex digits by value, for number text written a character at a time.
inline constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Value of a hex digit (either case) by its character code; -1 for every other byte.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    for (int8_t& value : values)
        value = -1;
    for (int i = 0; i < 10; ++i)
        values['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<int8_t>(10 + i);
        values['A' + i] = static_cast<int8_t>(10 + i);
    }
    return values;
}();

// Character classes of the "C" locale, whatever locale the process set.
inline bool TextIsCSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool TextIsCDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Room for the decimal text of any 64-bit integer, sign included (no NUL).
enum { TEXT_DECIMAL_SIZE = 20 };

// The decimal digits of a number, as "%lld" writes them in any locale, ending at `end` (the text is
// [returned pointer, end)): cheaper than parsing a format for every number of a long export.
inline char* TextFormatDecimal(int64_t number, char* end)
{
    char* p = end;
    uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0)
        *--p = '-';
    return p;
}

// Formats into buffer in the "C" locale, cut to fit and NUL-terminated; `length` (optional) receives
// the length written. RC_INVALID_FORMAT when the format cannot be rendered.
RC TextFormatV(char* buffer, size_t size, size_t* length, const char* format, va_list arguments)
    __attribute__((format(printf, 4, 0)));
RC TextFormat(char* buffer, size_t size, size_t* length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// strtod and strtoll, errno included, by the rules of the "C" locale whatever locale the process set: the
// decimal point is always ".", and blanks and digits are the C library's C-locale classes.
double TextToDouble(const char* text, char** end);
int64_t TextToInt64(const char* text, char** end, int base);

// The "C" locale for the calling thread while the scope lasts, for libraries that write and read numbers by
// the thread's locale (Lua's tostring and tonumber). Scopes nest; other threads keep their own setting.
class TextCLocaleScope {
public:
    TextCLocaleScope();
    ~TextCLocaleScope();
    TextCLocaleScope(const TextCLocaleScope&) = delete;
    TextCLocaleScope& operator=(const TextCLocaleScope&) = delete;

private:
    void* previous_; // the thread's locale_t before the scope, NULL when none was switched
};

#endif
