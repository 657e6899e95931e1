// The system's error numbers as result codes: each 4000-band code stands for the error constant of the
// same name. The numbers behind the names differ between systems, so the table pairs names, not numbers.
#include "c/error.h"

#include <errno.h>

#include <stddef.h>

namespace {
// One row of the table: a system error number and the result code returned for it. The rows are
// searched in order, so their position carries meaning when two of them hold the same number.
struct SystemError {
    // The value that the system's header gives the name in this build, so it can differ between
    // platforms while the code beside it keeps its name.
    int errnum;
    // The code formed from the same name by the macro below, which keeps the two halves of a row
    // from drifting apart.
    RC rc;
};
} // namespace

// Writes a whole row from one name: SYSTEM_ERROR(ENOENT) becomes {ENOENT, RC_ENOENT}, with its
// comma. The first use expands to the system's number, but the operand of ## is pasted as written,
// which gives RC_ENOENT. Passing the name through a second macro would expand it to its number
// first and break the pasting. The comma belongs to the macro so that a row left out by its #ifdef
// takes its separator with it. A new row therefore needs only its name, a matching RC_ constant
// and a guard.
#define SYSTEM_ERROR(name) {name, RC_##name},

// In the band's order, so that of two names for one number (EAGAIN and EWOULDBLOCK, ENOTSUP and
// EOPNOTSUPP on this system) the first code of the band wins. Names this system lacks are left out.
static const SystemError
    kSystemErrors
        [] =
            {
#ifdef EPERM
                SYSTEM_ERROR(EPERM)
#endif
#ifdef ENOENT
                    SYSTEM_ERROR(ENOENT)
#endif
#ifdef ESRCH
                        SYSTEM_ERROR(ESRCH)
#endif
#ifdef EINTR
                            SYSTEM_ERROR(EINTR)
#endif
#ifdef EIO
                                SYSTEM_ERROR(EIO)
#endif
#ifdef ENXIO
                                    SYSTEM_ERROR(ENXIO)
#endif
#ifdef E2BIG
                                        SYSTEM_ERROR(E2BIG)
#endif
#ifdef ENOEXEC
                                            SYSTEM_ERROR(ENOEXEC)
#endif
#ifdef EBADF
                                                SYSTEM_ERROR(EBADF)
#endif
#ifdef ECHILD
                                                    SYSTEM_ERROR(ECHILD)
#endif
#ifdef EDEADLK
                                                        SYSTEM_ERROR(EDEADLK)
#endif
#ifdef ENOMEM
                                                            SYSTEM_ERROR(ENOMEM)
#endif
#ifdef EACCES
                                                                SYSTEM_ERROR(EACCES)
#endif
#ifdef EFAULT
                                                                    SYSTEM_ERROR(EFAULT)
#endif
#ifdef ENOTBLK
                                                                        SYSTEM_ERROR(ENOTBLK)
#endif
#ifdef EBUSY
                                                                            SYSTEM_ERROR(EBUSY)
#endif
#ifdef EEXIST
                                                                                SYSTEM_ERROR(EEXIST)
#endif
#ifdef EXDEV
                                                                                    SYSTEM_ERROR(EXDEV)
#endif
#ifdef ENODEV
                                                                                        SYSTEM_ERROR(ENODEV)
#endif
#ifdef ENOTDIR
                                                                                            SYSTEM_ERROR(
                                                                                                ENOTDIR)
#endif
#ifdef EISDIR
                                                                                                SYSTEM_ERROR(
                                                                                                    EISDIR)
#endif
#ifdef EINVAL
                                                                                                    SYSTEM_ERROR(
                                                                                                        EINVAL)
#endif
#ifdef ENFILE
                                                                                                        SYSTEM_ERROR(
                                                                                                            ENFILE)
#endif
#ifdef EMFILE
                                                                                                            SYSTEM_ERROR(
                                                                                                                EMFILE)
#endif
#ifdef ENOTTY
                                                                                                                SYSTEM_ERROR(
                                                                                                                    ENOTTY)
#endif
#ifdef ETXTBSY
                                                                                                                    SYSTEM_ERROR(
                                                                                                                        ETXTBSY)
#endif
#ifdef EFBIG
                                                                                                                        SYSTEM_ERROR(
                                                                                                                            EFBIG)
#endif
#ifdef ENOSPC
                                                                                                                            SYSTEM_ERROR(
                                                                                                                                ENOSPC)
#endif
#ifdef ESPIPE
                                                                                                                                SYSTEM_ERROR(
                                                                                                                                    ESPIPE)
#endif
#ifdef EROFS
                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                        EROFS)
#endif
#ifdef EMLINK
                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                            EMLINK)
#endif
#ifdef EPIPE
                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                EPIPE)
#endif
#ifdef EDOM
                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                    EDOM)
#endif
#ifdef ERANGE
                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                        ERANGE)
#endif
#ifdef EAGAIN
                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                            EAGAIN)
#endif
#ifdef EWOULDBLOCK
                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                EWOULDBLOCK)
#endif
#ifdef EINPROGRESS
                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                    EINPROGRESS)
#endif
#ifdef EALREADY
                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                        EALREADY)
#endif
#ifdef ENOTSOCK
                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                            ENOTSOCK)
#endif
#ifdef EDESTADDRREQ
                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                EDESTADDRREQ)
#endif
#ifdef EMSGSIZE
                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                    EMSGSIZE)
#endif
#ifdef EPROTOTYPE
                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                        EPROTOTYPE)
#endif
#ifdef ENOPROTOOPT
                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                            ENOPROTOOPT)
#endif
#ifdef EPROTONOSUPPORT
                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                EPROTONOSUPPORT)
#endif
#ifdef ESOCKTNOSUPPORT
                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                    ESOCKTNOSUPPORT)
#endif
#ifdef ENOTSUP
                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                        ENOTSUP)
#endif
#ifdef EOPNOTSUPP
                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                            EOPNOTSUPP)
#endif
#ifdef EPFNOSUPPORT
                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                EPFNOSUPPORT)
#endif
#ifdef EAFNOSUPPORT
                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                    EAFNOSUPPORT)
#endif
#ifdef EADDRINUSE
                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                        EADDRINUSE)
#endif
#ifdef EADDRNOTAVAIL
                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                            EADDRNOTAVAIL)
#endif
#ifdef ENETDOWN
                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                ENETDOWN)
#endif
#ifdef ENETUNREACH
                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                    ENETUNREACH)
#endif
#ifdef ENETRESET
                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                        ENETRESET)
#endif
#ifdef ECONNABORTED
                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                            ECONNABORTED)
#endif
#ifdef ECONNRESET
                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                ECONNRESET)
#endif
#ifdef ENOBUFS
                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                    ENOBUFS)
#endif
#ifdef EISCONN
                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                        EISCONN)
#endif
#ifdef ENOTCONN
                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                            ENOTCONN)
#endif
#ifdef ESHUTDOWN
                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                ESHUTDOWN)
#endif
#ifdef ETOOMANYREFS
                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                    ETOOMANYREFS)
#endif
#ifdef ETIMEDOUT
                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                        ETIMEDOUT)
#endif
#ifdef ECONNREFUSED
                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                            ECONNREFUSED)
#endif
#ifdef ELOOP
                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                ELOOP)
#endif
#ifdef ENAMETOOLONG
                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                    ENAMETOOLONG)
#endif
#ifdef EHOSTDOWN
                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                        EHOSTDOWN)
#endif
#ifdef EHOSTUNREACH
                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                            EHOSTUNREACH)
#endif
#ifdef ENOTEMPTY
                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                ENOTEMPTY)
#endif
#ifdef EPROCLIM
                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                    EPROCLIM)
#endif
#ifdef EUSERS
                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                        EUSERS)
#endif
#ifdef EDQUOT
                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                            EDQUOT)
#endif
#ifdef ESTALE
                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                ESTALE)
#endif
#ifdef EREMOTE
                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                    EREMOTE)
#endif
#ifdef EBADRPC
                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                        EBADRPC)
#endif
#ifdef ERPCMISMATCH
                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                            ERPCMISMATCH)
#endif
#ifdef EPROGUNAVAIL
                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                EPROGUNAVAIL)
#endif
#ifdef EPROGMISMATCH
                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                    EPROGMISMATCH)
#endif
#ifdef EPROCUNAVAIL
                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                        EPROCUNAVAIL)
#endif
#ifdef ENOLCK
                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                            ENOLCK)
#endif
#ifdef ENOSYS
                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                ENOSYS)
#endif
#ifdef EFTYPE
                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                    EFTYPE)
#endif
#ifdef EAUTH
                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                        EAUTH)
#endif
#ifdef ENEEDAUTH
                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                            ENEEDAUTH)
#endif
#ifdef EPWROFF
                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                EPWROFF)
#endif
#ifdef EDEVERR
                                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                    EDEVERR)
#endif
#ifdef EOVERFLOW
                                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                        EOVERFLOW)
#endif
#ifdef EBADEXEC
                                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                            EBADEXEC)
#endif
#ifdef EBADARCH
                                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                EBADARCH)
#endif
#ifdef ESHLIBVERS
                                                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                    ESHLIBVERS)
#endif
#ifdef EBADMACHO
                                                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                        EBADMACHO)
#endif
#ifdef ECANCELED
                                                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                            ECANCELED)
#endif
#ifdef EIDRM
                                                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                EIDRM)
#endif
#ifdef ENOMSG
                                                                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                    ENOMSG)
#endif
#ifdef EILSEQ
                                                                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                        EILSEQ)
#endif
#ifdef ENOATTR
                                                                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                            ENOATTR)
#endif
#ifdef EBADMSG
                                                                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                EBADMSG)
#endif
#ifdef EMULTIHOP
                                                                                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                    EMULTIHOP)
#endif
#ifdef ENODATA
                                                                                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                        ENODATA)
#endif
#ifdef ENOLINK
                                                                                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                            ENOLINK)
#endif
#ifdef ENOSR
                                                                                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                                ENOSR)
#endif
#ifdef ENOSTR
                                                                                                                                                                                                                                                                                                                                                                                                                                SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                                    ENOSTR)
#endif
#ifdef EPROTO
                                                                                                                                                                                                                                                                                                                                                                                                                                    SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                                        EPROTO)
#endif
#ifdef ETIME
                                                                                                                                                                                                                                                                                                                                                                                                                                        SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                                            ETIME)
#endif
#ifdef ENOPOLICY
                                                                                                                                                                                                                                                                                                                                                                                                                                            SYSTEM_ERROR(
                                                                                                                                                                                                                                                                                                                                                                                                                                                ENOPOLICY)
#endif
};

#undef SYSTEM_ERROR

// Looks the number up by a linear search of the table and returns the code of the first row that
// holds it. The caller picks the fallback, which is returned for a number no row holds, so an
// unknown error still gives a code that fits the failed operation. Zero also ends there, as the
// system's error constants are positive. The number is passed in rather than read from errno, so
// the caller should save errno before making other calls that may change it.
RC ErrorFromSystemError(int errnum, RC fallback)
{
    // Goes from the top of the table down, which is what makes the row order count. Where EAGAIN
    // and EWOULDBLOCK share a number, either one gives RC_EAGAIN, because its row comes first; in
    // the same way a shared ENOTSUP and EOPNOTSUPP give RC_ENOTSUP. Sorting the table or moving
    // rows could change the code returned for such a number.
    for (const SystemError& known : kSystemErrors)
        if (known.errnum == errnum)
            return known.rc;
    // Reached for numbers without a row, including errors whose names the table does not list or
    // whose rows were left out in this build.
    return fallback;
}
