// Public header, installed for host programs (include/plenwood/c).
// Result-code texts and the failure idiom shared by every engine function.
//
// A function that meets a failure traces one line naming its own source and line, then returns the
// code unchanged; each caller on the way up does the same, so one failure leaves one line per level.
//
// Each .cpp names itself once with ENGINE_SOURCE("c/strutil") and then uses:
//   RC_FAIL(code)        trace the code here and evaluate to it: `return RC_FAIL(RC_OUT_OF_MEMORY);`
//   RC_TRY(expr)         run a callee; on failure trace here and return its code
//   RC_REQUIRE(cond)     an argument check: RC_INVALID_PARAMETER when the condition does not hold
//   RC_RELEASE(fn, ptr)  release a temporary during clean-up; a failure is traced, never returned
//   RC_TRY_RELEASE(fn, ptr)  release a field in a record's teardown; a failure is returned with the field
//                        kept, so that the record can be torn down again (see c/record.h)
//   ScopedRef<T, Destroy>  a reference released at the end of a scope unless handed on with release()
//
// Clean-up is written one way throughout:
// - a local reference with more than one exit after it is taken lives in a ScopedRef (c/holders.h names
//   the usual ones) and is handed on with release() once the work succeeded;
// - calls that may each fail run as a sequence of RC_TRY, not as a chain of `if (rc == RC_SUCCESS) rc = …`;
// - RC_RELEASE releases a temporary at a function's single exit (or a field in a teardown that reports
//   nothing); RC_TRY_RELEASE and FirstFailure serve teardowns that must run every step.
#ifndef PLENWOOD_ERROR_H
#define PLENWOOD_ERROR_H

#include "c/rc.h"

#include <memory>

// Stores the static text of a code, "<unknown>" for codes without one. Always RC_SUCCESS.
RC ErrorQueryText(RC rc, const char** text);

// The 4000-band code named like the system's error number (ENOENT gives RC_ENOENT, EAGAIN RC_EAGAIN), or
// `fallback` for a number without one (0 included). Never traces.
RC ErrorFromSystemError(int errnum, RC fallback);

// Writes "Encountered error '%s' ('%d')" for the code to the process-wide trace; returns the code.
RC ErrorReport(const char* source, int line, RC rc);

// Writes "Error destroying '%s' by '%s'" to the process-wide trace.
void ErrorReportDestroy(const char* source, int line, const char* object, const char* operation);

#define ENGINE_SOURCE(name) static const char* const kEngineSource = name

#define RC_FAIL(code) ErrorReport(kEngineSource, __LINE__, (code))

#define RC_TRY(expr)                                                                                         \
    do {                                                                                                     \
        const RC rcTry_ = (expr);                                                                            \
        if (rcTry_ != RC_SUCCESS)                                                                            \
            return ErrorReport(kEngineSource, __LINE__, rcTry_);                                             \
    } while (0)

#define RC_REQUIRE(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            return ErrorReport(kEngineSource, __LINE__, RC_INVALID_PARAMETER);                               \
    } while (0)

#define RC_RELEASE(fn, ptr)                                                                                  \
    do {                                                                                                     \
        if ((ptr) != nullptr) {                                                                              \
            if (fn(ptr) != RC_SUCCESS)                                                                       \
                ErrorReportDestroy(kEngineSource, __LINE__, #ptr, #fn);                                      \
            (ptr) = nullptr;                                                                                 \
        }                                                                                                    \
    } while (0)

#define RC_TRY_RELEASE(fn, ptr)                                                                              \
    do {                                                                                                     \
        if ((ptr) != nullptr) {                                                                              \
            RC_TRY(fn(ptr));                                                                                 \
            (ptr) = nullptr;                                                                                 \
        }                                                                                                    \
    } while (0)

// The first failure among steps that all run, as a teardown's: keep() each step's code, return result().
class FirstFailure {
public:
    void keep(RC rc)
    {
        if (rc != RC_SUCCESS && first_ == RC_SUCCESS)
            first_ = rc;
    }
    RC result() const { return first_; }

private:
    RC first_ = RC_SUCCESS;
};

// Releases a reference that a scope held; a failure is traced as RC_RELEASE traces it.
template <typename T, RC (*Destroy)(T*)> struct ScopedRelease {
    void operator()(T* record) const
    {
        if (Destroy(record) != RC_SUCCESS)
            ErrorReportDestroy("c/error", __LINE__, "scoped reference", "ScopedRelease");
    }
};

// One reference held for the length of a scope: made objects are put in one at once, so every early return
// releases them, and handed on with release() once the work succeeded.
template <typename T, RC (*Destroy)(T*)> using ScopedRef = std::unique_ptr<T, ScopedRelease<T, Destroy>>;

#endif
