// Private to the engine: not installed, not for host programs.
// A repeat count of a structure or an element: a fixed number, or an expression text naming variables that
// mapping evaluates. Embedded in its holder, not counted; one thread at a time, the holder's.
#ifndef PLENWOOD_REPEATBOUND_H
#define PLENWOOD_REPEATBOUND_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _Expression Expression;
typedef struct _LogSrc LogSrc;
typedef struct _TarnString TarnString;

typedef struct _REPEAT_BOUND {
    int64_t value;          // the count; 1 while an expression stands for it
    TarnString* text;       // kept only while the expression names variables
    Expression* expression; // parsed from text, kept with it
    bool isSet;
} REPEAT_BOUND;

// A bound not set: value 1, no text.
REPEAT_BOUND RepeatBoundUnset();
// Whether setting (value, text) would change nothing: the bound is set and holds the same text, or no text
// and the same value. A stored text and no text differ.
bool RepeatBoundSame(const REPEAT_BOUND* bound, int64_t value, const TarnString* text);
// Works out a new bound: from the value, or from the text parsed over `log`: one naming variables is kept
// with its expression (value 1), a constant one evaluated at once into a signed value. A text that fails
// to parse or evaluate returns its code with `next` untouched. `next` is set; release it unless stored.
RC RepeatBoundMake(REPEAT_BOUND* next, LogSrc* log, int64_t value, const TarnString* text);
// Puts `next` in place of the bound and releases the old one.
void RepeatBoundStore(REPEAT_BOUND* bound, REPEAT_BOUND* next);
// Releases the text and the expression; the bound stays set with its value.
void RepeatBoundRelease(REPEAT_BOUND* bound);

// A holder's repeat setter: nothing when it would change nothing; else the new bound is worked out first
// (a text that fails changes and announces nothing), then `announce(store)` announces the change around
// the store and returns its code.
template <typename Announce>
RC RepeatBoundSet(REPEAT_BOUND* bound, LogSrc* log, int64_t value, const TarnString* text, Announce announce)
{
    if (RepeatBoundSame(bound, value, text))
        return RC_SUCCESS;
    REPEAT_BOUND next = {};
    RC rc = RepeatBoundMake(&next, log, value, text);
    if (rc == RC_SUCCESS)
        rc = announce([&] { RepeatBoundStore(bound, &next); });
    RepeatBoundRelease(&next);
    return rc;
}
// The bound's parts into the outs that are given; the unset bound's for NULL.
void RepeatBoundAnswer(const REPEAT_BOUND* bound, int64_t* value, TarnString** text, Expression** expression);

#endif
