// The library's own messages reach the program's handler, exactly and
// once, instead of the standard streams; without a handler the streams get
// the same bytes as always.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/support.h"
#include "quilan/quilan.h"
#include "support/peer.h"

namespace {

struct Collected {
    std::vector<std::string> messages;
};

void collect(void *data, const char *message)
{
    static_cast<Collected *>(data)->messages.push_back(message);
    errno = EBADF;  // the library must not see what the handler did to errno
}

// Clears the handler after every test, whatever happened in it.
class Messages : public testing::Test {
protected:
    void TearDown() override { qn_set_message_handler(nullptr, nullptr); }
};

struct Output {
    std::string out, err;
};

Output streams_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stdout);
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

struct Case {
    const char *what;
    std::function<void()> cause;
    std::string message;  // what the handler receives; a prefix when `prefix`
    bool on_stdout;       // the default stream: standard output, not error
    bool prefix;
    const char *line_end = "\n";  // what the stream gets after the message
};

std::vector<Case> cases()
{
    return {
        {"a refused TLS setting",
         [] {
             qn_server_t *s = qn_server_open("storage1", 1, 21);
             errno = 0;
             EXPECT_EQ(qn_server_set_server_cert_verification(s, 2), 0);
             EXPECT_EQ(errno, EINVAL);
             qn_server_close(s);
         },
         "Invalid flag for server cert verification enable", false, false},
        {"a refused keep-alive",
         [] {
             qn_server_t *s = qn_server_open("storage1", 1, 21);
             errno = 0;
             EXPECT_EQ(qn_server_set_keep_alive(s, 1), 0);
             EXPECT_EQ(errno, EINVAL);
             qn_server_close(s);
         },
         "keep alive option can only be enabled for TRUVO or KARVA server type", false, false},
        {"the XML reader's start-up", [] { qn_xml_global_init(); }, "xml_global_init called", false,
         false},
        {"a request without elements",
         [] {
             errno = 0;
             EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(""), nullptr);
             EXPECT_EQ(errno, EINVAL);
         },
         "No elements in API request", false, false},
        {"a request that does not parse",
         [] { EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput("<a>"), nullptr); },
         // libxml2's text brings a line end of its own.
         "Parse error: ", false, true, "\n\n"},
        {"a log line, flattened",
         [] { log_message(LOG_PRIO_ERR, "value %d\nsecond\x01line\n", 3); }, "value 3?second?line",
         false, false},
        {"a refused session connect",
         [] {
             ssock_t *sock = nullptr;
             EXPECT_EQ(qn_qlp_socket_open("u", "p", "127.0.0.1", 0, QN_SERVER_TRANSPORT_QLP,
                                          qn_test::closed_port(), 1, &sock),
                       -ECONNREFUSED);
         },
         "qn_qlp_socket_open(): ssock_connect() returns -1", true, false},
    };
}

}  // namespace

TEST_F(Messages, HandlerGetsEachMessageInsteadOfTheStreamsAndTheStreamsKeepTheirBytes)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        Collected got;
        qn_set_message_handler(collect, &got);
        const Output routed = streams_of(c.cause);
        // Set and cleared again: the default is back.
        qn_set_message_handler(nullptr, &got);
        const Output plain = streams_of(c.cause);

        EXPECT_EQ(routed.out, "");
        EXPECT_EQ(routed.err, "");
        ASSERT_EQ(got.messages.size(), 1u);
        const std::string &m = got.messages[0];
        if (c.prefix)
            EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
        else
            EXPECT_EQ(m, c.message);
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;

        // The stream gets the message and its line end, nothing else.
        EXPECT_EQ(c.on_stdout ? plain.out : plain.err, m + c.line_end);
        EXPECT_EQ(c.on_stdout ? plain.err : plain.out, "");
    }
}

TEST_F(Messages, MessageFromInsideTheHandlerGoesToTheStream)
{
    struct Reentrant {
        int calls = 0;
    } r;
    qn_set_message_handler(
        [](void *data, const char *) {
            if (static_cast<Reentrant *>(data)->calls++ == 0)
                log_message(LOG_PRIO_ERR, "from the handler");
        },
        &r);
    Output o = streams_of([] { log_message(LOG_PRIO_ERR, "first"); });
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(o.err, "from the handler\n");
}

TEST_F(Messages, HandlerAndDataChangeTogetherUnderConcurrentMessages)
{
    // Two handlers, each of which must only ever see its own data, swapped
    // while four threads log: every line reaches exactly one of them.
    struct Counter {
        char tag;
        std::atomic<long> lines{0}, foreign{0};
    } a{'a'}, b{'b'};
    qn_message_handler_t ha = [](void *data, const char *) {
        auto *c = static_cast<Counter *>(data);
        (c->tag == 'a' ? c->lines : c->foreign)++;
    };
    qn_message_handler_t hb = [](void *data, const char *) {
        auto *c = static_cast<Counter *>(data);
        (c->tag == 'b' ? c->lines : c->foreign)++;
    };
    qn_set_message_handler(ha, &a);
    constexpr int kThreads = 4, kLines = 5000;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); i++, swaps++)
            i % 2 ? qn_set_message_handler(ha, &a) : qn_set_message_handler(hb, &b);
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; t++)
        loggers.emplace_back([&swaps] {
            while (swaps.load() == 0)
                std::this_thread::yield();
            for (int i = 0; i < kLines; i++)
                log_message(LOG_PRIO_ERR, "line %d", i);
        });
    for (std::thread &t : loggers)
        t.join();
    stop = true;
    swapper.join();
    EXPECT_EQ(a.foreign + b.foreign, 0);
    EXPECT_EQ(a.lines + b.lines, kThreads * kLines);
}
