/*
 * Converts text between engine strings and QString in both directions. Text coming in is copied
 * into the QString base; text going out becomes a separate engine string, kept in tarnString_ so
 * that the destructor can release it.
 */
#include "src/Helpers/QTarnwickString.h"

#include "c/error.h"
#include "c/strutil.h"

#include <climits>

ENGINE_SOURCE("src/Helpers/QTarnwickString");

QTarnwickString::QTarnwickString(const TarnString* string)
{
    if (string == nullptr)
        return;
    const char16_t* units = nullptr;
    uint32_t length = 0;
    const RC rc = StringQueryUTF16String(string, &units, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    // Beyond INT_MAX units a QString cannot hold the text.
    if (length > static_cast<uint32_t>(INT_MAX)) {
        RC_FAIL(RC_OUT_OF_RANGE);
        return;
    }
    // setUnicode makes a deep copy, so the text does not depend on the engine string's buffer
    // afterwards.
    setUnicode(reinterpret_cast<const QChar*>(units), static_cast<int>(length));
}

QTarnwickString::QTarnwickString(const QString& text) : QString(text) {}

// tarnString_ starts as null here; sharing the other object's pointer would release one string
// twice.
QTarnwickString::QTarnwickString(const QTarnwickString& other) : QString(other) {}

QTarnwickString& QTarnwickString::operator=(const QTarnwickString& other)
{
    QString::operator=(other);
    return *this;
}

QTarnwickString::~QTarnwickString()
{
    releaseTarnString();
}

void QTarnwickString::releaseTarnString()
{
    RC_RELEASE(StringDestroy, tarnString_);
}

TarnString* QTarnwickString::toTarnString()
{
    // This ends the pointer returned by the previous call, even if the creation below fails.
    releaseTarnString();
    // The QString's own length, not a count up to the first zero unit: an embedded U+0000 keeps the rest.
    const char16_t* units = reinterpret_cast<const char16_t*>(utf16());
    TarnString* string = nullptr;
    const RC rc = StringCreateFromUtf16String(&string, nullptr, units, size());
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return nullptr;
    }
    tarnString_ = string;
    return tarnString_;
}
