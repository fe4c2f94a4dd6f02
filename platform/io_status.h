// How an operation of the socket, HTTP and reply layers ended: a status
// that each layer returns to the one above, with the system error number
// behind it for the texts that name one, so that no layer learns why
// another failed from errno.
#ifndef QUILAN_PLATFORM_IO_STATUS_H
#define QUILAN_PLATFORM_IO_STATUS_H

#include <cerrno>

namespace quilan::detail {

enum class io_status : unsigned char {
    ok,
    end,          // the stream ended (a failure only where more was due)
    resolve,      // the host name did not resolve
    connect,      // no connection: refused, unreachable, no socket or local port
    lost,         // a send or receive failed, or the stream ended too early
    timed_out,    // the time-out of a wait, or the deadline, passed
    tls,          // the TLS set-up or handshake failed
    certificate,  // the peer's certificate did not verify or name the host
    bad_reply,    // the peer's bytes broke the framing
    too_large,    // more bytes came than the largest size allows
    no_memory,    // an allocation failed
    invalid,      // a bad argument: nothing was done
};

// A status and the system error number behind it (0 for none).
struct io_result {
    io_status status = io_status::ok;
    int err = 0;

    bool ok() const { return status == io_status::ok; }
};

// The status of a send or receive that failed with the error number err.
inline io_result transfer_failure(int err)
{
    return {err == ETIMEDOUT ? io_status::timed_out : io_status::lost, err};
}

}  // namespace quilan::detail

#endif
