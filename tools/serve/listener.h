// Listening sockets.
#ifndef QN_SERVE_LISTENER_H
#define QN_SERVE_LISTENER_H

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "session.h"

namespace serve {

struct listener {
    std::string name;  // "http", "https", "qlp", "qlps"
    int fd = -1;
    int port = 0;                     // the bound port
    SSL_CTX *ctx = nullptr;           // TLS listeners: their context (borrowed)
    const protocol *proto = nullptr;  // what its connections speak
};

// Opens a non-blocking listening TCP socket on address:port (port 0 picks
// a free one). On failure writes a message to standard error and returns
// false.
bool open_listener(const std::string &address, int port, listener *out);

void close_listeners(std::vector<listener> &listeners);

// The numeric text of a peer's address.
std::string address_text(const sockaddr_storage &ss);

}  // namespace serve

#endif
