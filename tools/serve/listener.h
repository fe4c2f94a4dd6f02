// Listening sockets and the accept loop.
#ifndef QN_SERVE_LISTENER_H
#define QN_SERVE_LISTENER_H

#include <functional>
#include <string>
#include <vector>

namespace serve {

struct Listener {
    std::string name;  // "http", "https", "qlp", "qlps"
    int fd = -1;
    int port = 0;      // the bound port
};

// Opens a listening TCP socket on address:port (port 0 picks a free one).
// On failure writes a message to standard error and returns false.
bool open_listener(const std::string &address, int port, Listener *out);

// Accepts on every listener until stop_fd becomes readable. Each accepted
// socket (non-blocking, TCP no-delay) is handed to on_accept with its
// listener's index and the peer's address text; on_accept owns the fd.
void accept_loop(const std::vector<Listener> &listeners, int stop_fd,
                 const std::function<void(size_t, int, std::string)> &on_accept);

void close_listeners(std::vector<Listener> &listeners);

}  // namespace serve

#endif
