// The connect sequence with a local bind (the reserved-port opener's rules),
// on loopback peers and unprivileged ports: another attempt on the same
// address after a local port in use, the count of attempts, the next
// address counted afresh, and the steps that end the sequence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "platform/ssock.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"
#include "support/peer.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using quilan::detail::address_list;
using quilan::detail::connect_any;
using quilan::detail::connect_plan;
using quilan::detail::connect_step;
using quilan::detail::resolve_host;

uint16_t local_port(const ssock_t *s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s->fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t remote_port(const ssock_t *s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(s->fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A peer that keeps every connection until the client closes it.
PeerOptions holding()
{
    PeerOptions o;
    o.max_connections = 4;
    return o;
}

void hold(Conn &c) { c.read_to_eof(); }

// A connection to the peer from a local port that a bind with SO_REUSEADDR
// may take again: a connect from there to the same peer finds the
// connection existing (EADDRINUSE).
class Occupant {
public:
    explicit Occupant(const Peer &to)
    {
        s_ = ssock_new(SSOCK_TYPE_PLAIN, 2000);
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(ssock_setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        EXPECT_EQ(ssock_bind(s_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        a.sin_port = htons(to.port());
        EXPECT_EQ(ssock_connect(s_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~Occupant() { ssock_delete(s_); }
    uint16_t port() const { return local_port(s_); }

private:
    ssock_t *s_;
};

// The test's bind hook: records its calls and binds 127.0.0.1 at
// ports[in_use] (the last one again beyond them): a given port with
// SO_REUSEADDR, or with 0 any free one (without it, so that the port of a
// connection is never handed out again).
struct Binder {
    std::vector<int> calls;  // in_use of each call
    std::vector<int> families;
    std::vector<uint16_t> ports{0};
    bool refuse = false;  // fails with EACCES instead of binding
};
Binder binder;

int test_bind(ssock_t *s, int family, int in_use)
{
    binder.calls.push_back(in_use);
    binder.families.push_back(family);
    if (binder.refuse) {
        errno = EACCES;
        return EACCES;
    }
    const size_t i = size_t(in_use) < binder.ports.size() ? in_use : binder.ports.size() - 1;
    const uint16_t port = binder.ports[i];
    int one = 1;
    if (port != 0 && ssock_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ssock_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
}

// The addresses 127.0.0.1 at each port, in turn.
address_list addresses_at(const std::vector<uint16_t> &ports)
{
    address_list out;
    for (uint16_t port : ports) {
        address_list one;
        EXPECT_EQ(resolve_host("127.0.0.1", port, &one), 0);
        out.at[out.count++] = one.at[0];
    }
    return out;
}

connect_plan bound_plan(int attempts)
{
    connect_plan plan;
    plan.timeout_ms = 2000;
    plan.bind = test_bind;
    plan.bind_attempts = attempts;
    return plan;
}

enum Target {
    kClosed,
    kFirst,
    kSecond
};
enum LocalPort {
    kOccupied,
    kAny
};

// A bound sequence: the addresses, the port the hook binds at each in_use
// (the last one beyond them), the plan's attempts, and a hook that fails.
struct Sequence {
    std::vector<Target> addresses;
    std::vector<LocalPort> binds;
    int attempts;
    bool refuse;
};

struct Outcome {
    std::vector<int> calls;  // in_use of each call of the hook
    int connected_to;        // a Target, or -1 for none
    LocalPort from;          // the local port of the connection
    connect_step step;
    int err;           // errno of a failed sequence
    int socket_error;  // and the socket error, which the hook does not set
};

TEST(SsockConnect, BoundSequenceRetriesAPortInUseThenGoesOn)
{
    const struct Case {
        const char *name;
        Sequence sequence;
        Outcome expected;
    } cases[] = {
        {"a port in use: the same address once more",
         {{kFirst, kSecond}, {kOccupied, kAny}, 3, false},
         {{0, 1}, kFirst, kAny, connect_step::none, 0, 0}},
        {"after its attempts the next address, counted from 0 again",
         {{kFirst, kSecond}, {kOccupied}, 3, false},
         {{0, 1, 2, 0}, kSecond, kOccupied, connect_step::none, 0, 0}},
        {"every attempt in use: EADDRINUSE",
         {{kFirst}, {kOccupied}, 2, false},
         {{0, 1}, -1, kAny, connect_step::connect, EADDRINUSE, EADDRINUSE}},
        {"refused: the next address without another attempt",
         {{kClosed, kFirst}, {kAny}, 3, false},
         {{0, 0}, kFirst, kAny, connect_step::none, 0, 0}},
        {"a failed bind ends the sequence, errno as the hook left it",
         {{kFirst, kSecond}, {kAny}, 3, true},
         {{0}, -1, kAny, connect_step::bind, EACCES, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Sequence &in = c.sequence;
        const Outcome &want = c.expected;
        Peer first(hold, holding()), second(hold, holding());
        Occupant occupant(first);
        const uint16_t ports[] = {qn_test::closed_port(), first.port(), second.port()};
        std::vector<uint16_t> to;
        for (Target t : in.addresses)
            to.push_back(ports[t]);
        binder = Binder{};
        binder.ports.clear();
        for (LocalPort p : in.binds)
            binder.ports.push_back(p == kOccupied ? occupant.port() : 0);
        binder.refuse = in.refuse;

        connect_step step = connect_step::create;
        errno = 0;
        util_set_socket_error(0);
        ssock_t *s = connect_any(addresses_at(to), bound_plan(in.attempts), &step);
        const int err = errno;
        EXPECT_EQ(binder.calls, want.calls);
        EXPECT_EQ(binder.families, std::vector<int>(want.calls.size(), AF_INET));
        EXPECT_EQ(step, want.step);
        if (want.connected_to < 0) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(err, want.err);
            EXPECT_EQ(util_socket_error(), want.socket_error);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(remote_port(s), ports[want.connected_to]);
        if (want.from == kOccupied)
            EXPECT_EQ(local_port(s), occupant.port());
        else
            EXPECT_NE(local_port(s), occupant.port());
        ssock_delete(s);
    }
}

TEST(SsockConnect, HandleThatCannotBeMadeEndsOnlyABoundSequence)
{
    Peer peer(hold, holding());
    // A family that no socket is made for, then the peer.
    address_list addresses = addresses_at({peer.port(), peer.port()});
    addresses.at[0].family = AF_MAX;

    binder = Binder{};
    connect_step step = connect_step::none;
    errno = 0;
    EXPECT_EQ(connect_any(addresses, bound_plan(3), &step), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(step, connect_step::create);
    EXPECT_TRUE(binder.calls.empty());

    connect_plan unbound;
    unbound.timeout_ms = 2000;
    ssock_t *s = connect_any(addresses, unbound, &step);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(step, connect_step::none);
    EXPECT_EQ(remote_port(s), peer.port());
    ssock_delete(s);
}

}  // namespace
