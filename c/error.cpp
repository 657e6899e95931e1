/*
 * Turns result codes into static English texts and writes the trace lines of the failure idiom.
 * Codes fall into four bands, each with a table whose entry 0 belongs to the band's first code;
 * ErrorQueryText tries the tables in turn through textInBand. ErrorReport fetches its text that
 * way, traces it with the caller's source and line and hands the code back, which is how RC_FAIL
 * and RC_TRY can return its result directly. ErrorReportDestroy serves clean-up, where a failure
 * is traced but not passed on. Apart from the constant tables nothing is kept between calls.
 */
#include "c/error.h"

#include "c/trace.h"

#include <stddef.h>

// Indexed by code minus the first code of each band.
static const char* const kBaseTexts[] = {
    "SUCCESS",
    "Out of Memory",
    "Out of Range",
    "Buffer too small",
    "Not found",
    "Not Implemented",
    "MMAP error",
    "Stat error",
    "Error getting base name from path",
    "Error getting dir name from path",
    "Error getting module file name",
    "Invalid Parameter",
    "Invalid Context",
    "Invalid Format",
    "Inconsistent state",
    "Set env var",
    "Wrong Context",
    "File open",
    "File close",
    "File seek",
    "File tell",
    "File read",
    "File write",
    "File flush",
    "Get file system info",
    "Create directory",
    "Canceled",
    "Commit save file",
    "Create Semaphore",
    "Destroy Semaphore",
    "Wait for Semaphore",
    "Signal Semaphore",
    "PThread",
    "XML write",
    "XML read",
    "No XML document type",
    "Wrong XML document type",
    "XML set Schema",
    "Init ICU",
    "Open ICU converter",
    "Convert String",
    "Grammar Structure",
    "Class not found",
    "Class not set",
    "Init Lua interpreter",
    "Lua engine not initialized",
    "Execute Lua script",
    "Execute Python script",
    "Set Ruby variable",
    "Create Ruby object",
    "Wrap Ruby object",
    "Create Python object",
    "Set Python variable",
    "Get Python dictionary",
    "Call Python method",
    "Compile Python script",
    "Run Python script",
    "Add Python module",
    "Add Python object",
    "Get file date/time",
    "Read schema",
    "Copy file",
    "Move file",
    "Get file owner",
};
// Positions follow EXPR_CODE of c/expreval.h: EXPR_ERROR_DIVISION_BY_ZERO is 18, and entry 18
// reads "Attempted a division by zero". Texts of codes that are never raised, such as 4 and 12,
// must stay, because removing one would shift the later texts onto the wrong codes. Entry 0 is the
// unknown error, not EXPR_OK.
static const char* const kExpressionTexts[] = {
    "Unknown error",
    "Memory allocation failed",
    "Null pointer passed to function",
    "Item not found in a list",
    "Unmatched comment tags",
    "Invalid characters in expression",
    "An item already called create",
    "Expression parsed already, but unsuccessfully. call free or clear",
    "Expression parsed already, successfully, call free or clear",
    "Empty expression string passed to parse",
    "Unmatched parenthesis",
    "Syntax error in expression",
    "Missing semicolon at end of expression",
    "Identifier was to big or not formed right",
    "Function does not exist in function list",
    "Bad number of arguments in a function call",
    "This is a bad expression to evaluate. It has not been parsed or has unsuccessfully",
    "Unable to do an assignment, maybe no variable list",
    "Attempted a division by zero",
    "No variable list found but one is needed",
    "Expression was broken by break function",
    "Assignment to a constant",
    "Constant used as a reference parameter",
    "A bad value was passed to a function",
};
// Read row by row, two texts to a line: entry 2 opens the second row with "Error creating value
// list". A new text can only be appended, or those behind it move to other codes.
static const char* const kEvaluatorTexts[] = {
    "Error creating function list",        "Error initializing function list",
    "Error creating value list",           "Error initializing value list",
    "Error clearing value list",           "Error creating expression evaluator",
    "Error clearing expression evaluator", "Error parsing expression",
    "Error evaluating expression",
};
// An offset here is a place in this list, not the errno value of the running system: EAGAIN stands
// at offset 34, while Linux numbers it 11, where this list has ENOMEM. A system number therefore
// has to become a code through ErrorFromSystemError before its text is looked up. EAGAIN and
// EWOULDBLOCK keep separate entries although many systems give both the same number.
static const char* const kSystemTexts[] = {
    "EPERM: Operation not permitted",
    "ENOENT: No such file or directory",
    "ESRCH: No such process",
    "EINTR: Interrupted system call",
    "EIO: Input/output error",
    "ENXIO: Device not configured",
    "E2BIG: Argument list too long",
    "ENOEXEC: Exec format error",
    "EBADF: Bad file descriptor",
    "ECHILD: No child processes",
    "EDEADLK: Resource deadlock avoided",
    "ENOMEM: Cannot allocate memory",
    "EACCES: Permission denied",
    "EFAULT: Bad address",
    "ENOTBLK: Block device required",
    "EBUSY: Device / Resource busy",
    "EEXIST: File exists",
    "EXDEV: Cross-device link",
    "ENODEV: Operation not supported by device",
    "ENOTDIR: Not a directory",
    "EISDIR: Is a directory",
    "EINVAL: Invalid argument",
    "ENFILE: Too many open files in system",
    "EMFILE: Too many open files",
    "ENOTTY: Inappropriate ioctl for device",
    "ETXTBSY: Text file busy",
    "EFBIG: File too large",
    "ENOSPC: No space left on device",
    "ESPIPE: Illegal seek",
    "EROFS: Read-only file system",
    "EMLINK: Too many links",
    "EPIPE: Broken pipe",
    "EDOM: Numerical argument out of domain",
    "ERANGE: Result too large",
    "EAGAIN: Resource temporarily unavailable",
    "EWOULDBLOCK: Operation would block",
    "EINPROGRESS: Operation now in progress",
    "EALREADY: Operation already in progress",
    "ENOTSOCK: Socket operation on non-socket",
    "EDESTADDRREQ: Destination address required",
    "EMSGSIZE: Message too long",
    "EPROTOTYPE: Protocol wrong type for socket",
    "ENOPROTOOPT: Protocol not available",
    "EPROTONOSUPPORT: Protocol not supported",
    "ESOCKTNOSUPPORT: Socket type not supported",
    "ENOTSUP: Operation not supported",
    "EOPNOTSUPP: Operation not supported on socket",
    "EPFNOSUPPORT: Protocol family not supported",
    "EAFNOSUPPORT: Address family not supported by protocol family",
    "EADDRINUSE: Address already in use",
    "EADDRNOTAVAIL: Can't assign requested address",
    "ENETDOWN: Network is down",
    "ENETUNREACH: Network is unreachable",
    "ENETRESET: Network dropped connection on reset",
    "ECONNABORTED: Software caused connection abort",
    "ECONNRESET: Connection reset by peer",
    "ENOBUFS: No buffer space available",
    "EISCONN: Socket is already connected",
    "ENOTCONN: Socket is not connected",
    "ESHUTDOWN: Can't send after socket shutdown",
    "ETOOMANYREFS: Too many references: can't splice",
    "ETIMEDOUT: Operation timed out",
    "ECONNREFUSED: Connection refused",
    "ELOOP: Too many levels of symbolic links",
    "ENAMETOOLONG: File name too long",
    "EHOSTDOWN: Host is down",
    "EHOSTUNREACH: No route to host",
    "ENOTEMPTY: Directory not empty",
    "EPROCLIM: Too many processes",
    "EUSERS: Too many users",
    "EDQUOT: Disc quota exceeded",
    "ESTALE: Stale NFS file handle",
    "EREMOTE: Too many levels of remote in path",
    "EBADRPC: RPC struct is bad",
    "ERPCMISMATCH: RPC version wrong",
    "EPROGUNAVAIL: RPC prog. not avail",
    "EPROGMISMATCH: Program version wrong",
    "EPROCUNAVAIL: Bad procedure for program",
    "ENOLCK: No locks available",
    "ENOSYS: Function not implemented",
    "EFTYPE: Inappropriate file type or format",
    "EAUTH: Authentication error",
    "ENEEDAUTH: Need authenticator",
    "EPWROFF: Device power is off",
    "EDEVERR: Device error, e.g. paper out",
    "EOVERFLOW: Value too large to be stored in data type",
    "EBADEXEC: Bad executable",
    "EBADARCH: Bad CPU type in executable",
    "ESHLIBVERS: Shared library version mismatch",
    "EBADMACHO: Malformed Macho file",
    "ECANCELED: Operation canceled",
    "EIDRM: Identifier removed",
    "ENOMSG: No message of desired type",
    "EILSEQ: Illegal byte sequence",
    "ENOATTR: Attribute not found",
    "EBADMSG: Bad message",
    "EMULTIHOP: Reserved",
    "ENODATA: No message available on STREAM",
    "ENOLINK: Reserved",
    "ENOSR: No STREAM resources",
    "ENOSTR: Not a STREAM",
    "EPROTO: Protocol error",
    "ETIME: STREAM ioctl timeout",
    "ENOPOLICY: No such policy registered",
};

// N is deduced from the table, so appending a text widens the band with no second constant to
// update. A null result only says that the code lies outside this band.
template <size_t N> static const char* textInBand(RC rc, RC first, const char* const (&texts)[N])
{
    // Codes below the band are turned away before the subtraction, so the cast gets a distance of
    // zero or more. With the nine evaluator texts, distances 0 to 8 are served and 9 is refused.
    if (rc < first || static_cast<size_t>(rc - first) >= N)
        return nullptr;
    return texts[rc - first];
}

// The first band that holds the code wins, so bands must not overlap: a base table grown as far as
// RC_EXPR_UNKNOWN would hide expression texts. The text is static, so a caller may keep the
// pointer and must not release it.
RC ErrorQueryText(RC rc, const char** text)
{
    const char* found = textInBand(rc, RC_SUCCESS, kBaseTexts);
    if (found == nullptr)
        found = textInBand(rc, RC_EXPR_UNKNOWN, kExpressionTexts);
    if (found == nullptr)
        found = textInBand(rc, RC_EVAL_CREATE_FUNCTION_LIST, kEvaluatorTexts);
    if (found == nullptr)
        found = textInBand(rc, RC_EPERM, kSystemTexts);
    // The fallback keeps *text printable for a code in no band, so ErrorReport can hand it to "%s"
    // unchecked. A null `text` is accepted and stores nothing.
    if (text != nullptr)
        *text = found != nullptr ? found : "<unknown>";
    return RC_SUCCESS;
}

RC ErrorReport(const char* source, int line, RC rc)
{
    const char* text = "<unknown>";
    // The result is dropped because ErrorQueryText can only return RC_SUCCESS; wrapping this call
    // in RC_TRY would make error reporting call itself.
    ErrorQueryText(rc, &text);
    TraceMessage(nullptr, source, line, "Encountered error '%s' ('%d')", text, rc);
    return rc;
}

// Gets no result code, so the line names the object and the operation but not the reason.
// RC_RELEASE passes the source spelling of its pointer and function and then clears the pointer
// even after a failure; ScopedRelease passes two fixed texts.
void ErrorReportDestroy(const char* source, int line, const char* object, const char* operation)
{
    TraceMessage(nullptr, source, line, "Error destroying '%s' by '%s'", object, operation);
}
