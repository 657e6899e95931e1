// Test references released at the end of a scope, the release expected to succeed: a record a test makes is
// put in one at once, so that an early failed assertion frees it and the leak checker stays quiet.
#ifndef PLENWOOD_TESTS_OWNED_FIXTURE_H
#define PLENWOOD_TESTS_OWNED_FIXTURE_H

#include "c/rc.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace owned_test {

template <typename T, RC (*Destroy)(T*)> struct ExpectRelease {
    void operator()(T* record) const { EXPECT_EQ(Destroy(record), RC_SUCCESS); }
};

template <typename T, RC (*Destroy)(T*)> using Owned = std::unique_ptr<T, ExpectRelease<T, Destroy>>;

using StringPtr = Owned<TarnString, StringDestroy>;
using ValuePtr = Owned<Value, ValueDestroy>;
using ExpressionPtr = Owned<Expression, ExpressionDestroy>;

// An engine string of the UTF-8 text (of the default factory when none is given).
inline StringPtr text(const std::string& utf8, StringFactory* factory = nullptr)
{
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&string, factory, utf8.c_str()), RC_SUCCESS);
    return StringPtr(string);
}

// The UTF-8 text of a string, "<none>" for none.
inline std::string utf8Of(const TarnString* string)
{
    const char* utf8 = string != nullptr ? StringGetUTF8String(string) : nullptr;
    return utf8 != nullptr ? utf8 : "<none>";
}

// A new value of no type.
inline ValuePtr newValue()
{
    Value* value = nullptr;
    EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
    return ValuePtr(value);
}

} // namespace owned_test

#endif
