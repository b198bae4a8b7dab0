// The error sentences of the socket log, and the mapping of Linux errno
// values onto their numbers.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "net/socket.h"

namespace {
// One row of the sentence table: an error number and the sentence the socket log writes for it.
struct ErrorSentence {
    int code;
    const char* text;
};

// rySocketErrorText searches this table from the front. Each number appears once, so the order of
// the rows never changes which sentence is found.
constexpr ErrorSentence sentences[] = {
    {10004, "A blocking Windows Socket 1.1 call was canceled through WSACancelBlockingCall."},
    {10009, "For Windows CE AF_IRDA sockets only: the shared serial port is busy."},
    {10014, "Param error"},
    {10022, "Invalid parameters."},
    {10024, "No more socket descriptors are available."},
    {10035, "The socket is marked as nonblocking and no connections are present to be accepted."},
    {10036, "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a "
            "callback function."},
    {10037, "The socket is already connecting."},
    {10038, "The descriptor is not a socket."},
    {10040, "The socket is message oriented, and the message is larger than the maximum supported by the "
            "underlying transport."},
    {10041, "The specified protocol (IPPROTO_TCP) is the wrong type for this socket."},
    {10043, "The specified protocol (IPPROTO_TCP) is not supported."},
    {10044, "The specified socket type (SOCK_STREAM) is not supported in this address family."},
    {10045, "Operation not supported by referenced socket."},
    {10047, "The specified address family (AF_INET) is not supported."},
    {10048, "A process on the machine is already bound to the same fully-qualified address and the socket has "
            "not been marked to allow address re-use "},
    {10049, "The specified address is not a valid address for this machine."},
    {10050, "The network subsystem or the associated service provider has failed."},
    {10051, "The network cannot be reached from this host at this time."},
    {10052, "The connection has been broken due to the keep-alive activity detecting a failure while the "
            "operation was in progress."},
    {10053, "The virtual circuit was terminated due to a time-out or other failure. The application should "
            "close the socket as it is no longer usable."},
    {10054, "Connection reset by peer."},
    {10055, "Not enough buffers available or too many connections."},
    {10056, "The socket is already connected."},
    {10057, "Socket not connected"},
    {10058, "The socket has been shut down."},
    {10060, "Timeout."},
    {10061, "The attempt to connect was forcefully rejected."},
    {10065, "The remote host cannot be reached from this host at this time."},
    {10067, "Limit on the number of tasks supported by the Windows Sockets implementation has been reached"},
    {10091, "The underlying network subsystem is not ready for network communication"},
    {10092, "The version of Windows Sockets support requested (1.1) is not provided by this particular Windows "
            "Sockets implementation"},
    {10093, "A successful WSAStartup call must occur before using this function."},
};

// One errno value and the number of the sentence table it is logged as. Several errno values may
// share a number: EMFILE and ENFILE both give 10024, and ECONNABORTED and EPIPE both give 10053.
struct ErrnoCode {
    int errnoValue;
    int code;
};

// Each errno value appears once, so the linear search in rySocketErrorCode finds at most one row.
constexpr ErrnoCode errnoCodes[] = {
    {EINTR, 10004},        {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},
    {ENFILE, 10024},       {EAGAIN, 10035},          {EINPROGRESS, 10036},     {EALREADY, 10037},
    {ENOTSOCK, 10038},     {EBADF, 10038},           {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},        {ENETUNREACH, 10051},
    {ENETRESET, 10052},    {ECONNABORTED, 10053},    {EPIPE, 10053},           {ECONNRESET, 10054},
    {ENOBUFS, 10055},      {ENOMEM, 10055},          {EISCONN, 10056},         {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},    {EHOSTUNREACH, 10065},
    {EHOSTDOWN, 10065},
};
}  // namespace

// An errno with no row comes back unchanged. rySocketErrorText then finds no sentence for it and
// gives "Unknown error # " followed by the errno value itself.
int rySocketErrorCode(int errnoValue) {
    for (const auto& e : errnoCodes)
        if (e.errnoValue == errnoValue) return e.code;
    return errnoValue;
}

const char* rySocketErrorText(int code) {
    for (const auto& s : sentences)
        if (s.code == code) return s.text;
    // One static buffer serves every unknown number, so the text returned last time is
    // overwritten. Its 40 bytes always hold the whole line: 16 characters of prefix, at most 11
    // for an int such as -2147483648, the period and the terminator make 29.
    static char unknown[40];
    snprintf(unknown, sizeof unknown, "Unknown error # %d.", code);
    return unknown;
}

// The sentence goes to the LOG_SOCKET channel as a line of its own.
void rySocketLogError(int code) { ryLogLine(LOG_SOCKET, rySocketErrorText(code)); }

void rySocketLogFailure(const char* format, ...) {
    // errno is captured before any other call here, so the sentence logged is that of the failed
    // operation even if formatting or logging sets errno again.
    int code = rySocketErrorCode(errno);
    char line[512];
    va_list args;
    va_start(args, format);
    // A formatted line longer than 511 characters is cut short; vsnprintf always ends it with a
    // terminator.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ryLogLine(LOG_SOCKET, line);
    // The error sentence comes after the operation's line, as a second log line.
    rySocketLogError(code);
}
