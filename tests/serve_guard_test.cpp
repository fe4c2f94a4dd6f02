// quilan-serve against password guessing: a users file that group or
// others may read or write is refused at start-up; failed logins from one
// address are refused later and later, and one at a time however many
// connections try at once, while other addresses are not held up and a
// success forgets the failures; the access log names the user tried,
// cleaned of control characters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/support.h"
#include "serve_client.h"
#include "support/serve.h"

namespace {

using namespace qn_test;
using namespace serve_client;

constexpr char kWrong[] = "not-the-password";

// A server-version POST with these credentials, kept alive.
std::string login_post(const std::string &user, const std::string &password)
{
    const std::string pair = user + ":" + password;
    char *b64 = enc_base64(reinterpret_cast<const unsigned char *>(pair.data()), pair.size());
    const std::string auth = std::string("Authorization: Basic ") + (b64 ? b64 : "") + "\r\n";
    mempool_free(mempool_default(), b64);
    const std::string body = api_doc("<server-version/>");
    return "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The time one exchange on a kept connection takes, and its answer.
int64_t timed_exchange(int fd, const std::string &request, http_answer *answer)
{
    const int64_t start = now_ms();
    if (!send_all(fd, request))
        return -1;
    *answer = read_answer(fd, start + 10000);
    return now_ms() - start;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ServeUsersFile, OpenToGroupOrOthersIsRefused)
{
    // Every listener off: a users file that loads ends at the listeners.
    const std::vector<std::string> off = {"--http-port", "-1", "--https-port", "-1",
                                          "--qlp-port",  "-1", "--qlps-port",  "-1"};
    const struct {
        mode_t mode;
        bool refused;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0660, true}, {0620, true},
                 {0602, true},  {0604, true},  {0606, true}, {0622, true}, {0644, true}};
    for (const auto &c : cases) {
        const std::string path = write_file("users.mode", "admin:s3cret:admin\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::vector<std::string> argv = {serve_binary(), "--users", path};
        argv.insert(argv.end(), off.begin(), off.end());
        const qn_test::RunResult r = qn_test::run(argv, {}, 10000);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(r.status, 2) << mode;
        if (c.refused)
            EXPECT_EQ(r.err, "quilan-serve: users file " + path +
                                 " may be read or written by group or others (mode " + mode +
                                 "); refused (chmod go-rw it)\n")
                << mode;
        else
            EXPECT_EQ(r.err, "quilan-serve: every listener is disabled\n") << mode;
    }
}

TEST(ServeLoginGuard, FailedLoginsWaitLongerEachTimeAndOneAtATime)
{
    // Delays of 4, 8, ... 160 ms (40 times the first at most).
    constexpr int64_t kFirst = 4, kMost = 40 * kFirst;
    qn_test::Serve s({"--login-delay", std::to_string(kFirst), "--verbose"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    int guesser = connect_from("127.0.0.1", port);
    ASSERT_GE(guesser, 0);

    // Twenty wrong passwords in a row on one kept connection.
    int64_t total = 0, expected_total = 0;
    std::string took;
    for (int k = 1; k <= 20; ++k) {
        const int64_t expected = std::min(kFirst << (k - 1), kMost);
        http_answer a;
        const int64_t ms = timed_exchange(guesser, login_post("admin", kWrong), &a);
        ASSERT_EQ(a.status, 401) << "attempt " << k << ": " << a.head;
        ASSERT_TRUE(a.whole && !a.closes()) << a.head;
        EXPECT_GE(ms, expected - 1) << "attempt " << k;
        total += ms;
        expected_total += expected;
        took += " " + std::to_string(ms);
    }
    std::printf("20 failed logins: %lld ms (at least %lld): %s\n", static_cast<long long>(total),
                static_cast<long long>(expected_total), took.c_str());
    EXPECT_GE(total, expected_total - 20);

    // Another address is not held up, right password or wrong.
    const int64_t other = timed_version_call(port, "127.0.0.2");
    EXPECT_GE(other, 0);
    EXPECT_LT(other, kMost / 2) << "another address waited";

    // A 21st guess, and while it waits, the right password from the same
    // address on a connection of its own: it is checked only once the
    // guess has been refused.
    const int64_t guessed = now_ms();
    ASSERT_TRUE(send_all(guesser, login_post("admin", kWrong)));
    for (int64_t until = now_ms() + 5000;
         count(s.stderr_text(), "status=401") < 21 && now_ms() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(count(s.stderr_text(), "status=401"), 21u);
    http_answer refused;
    std::thread reader([&] { refused = read_answer(guesser, guessed + 10000); });
    const int64_t right = timed_version_call(port, "127.0.0.1");
    const int64_t right_done = now_ms();
    reader.join();
    EXPECT_EQ(refused.status, 401);
    EXPECT_GE(right, 0) << "the right password was refused";
    EXPECT_GE(right_done - guessed, kMost - 1) << "the right password was checked out of turn";

    // The success forgot the failures: the next refusal waits the first delay.
    http_answer a;
    const int64_t again = timed_exchange(guesser, login_post("admin", kWrong), &a);
    EXPECT_EQ(a.status, 401);
    EXPECT_GE(again, kFirst - 1);
    EXPECT_LT(again, kMost / 2) << "the failures were not forgotten";
    close(guesser);
}

TEST(ServeLoginGuard, LogNamesTheUserTriedCleanedAndQlpWaitsToo)
{
    constexpr int64_t kFirst = 4;
    qn_test::Serve s({"--login-delay", std::to_string(kFirst), "--verbose"});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    // HTTP: a name with a line feed and an escape sequence.
    int fd = connect_from("127.0.0.2", s.port("http"));
    ASSERT_GE(fd, 0);
    http_answer a;
    timed_exchange(fd, login_post("ev\nil\x1b[31m", kWrong), &a);
    EXPECT_EQ(a.status, 401);
    close(fd);
    // The session protocol, four times from one address: 4, 8, 16, 32 ms.
    const std::string call = qlp_request("q\x1b[2Jlp", kWrong, api_doc("<server-version/>"));
    for (int k = 1; k <= 4; ++k) {
        const int64_t start = now_ms();
        fd = connect_from("127.0.0.3", s.port("qlp"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, call));
        EXPECT_EQ(read_to_eof(fd), "BRELIX-D/1.0 401\r\n");
        EXPECT_GE(now_ms() - start, (kFirst << (k - 1)) - 1) << "attempt " << k;
        close(fd);
    }
    const std::string log = s.stderr_text();
    EXPECT_NE(log.find("127.0.0.2 http POST /apis/XMLrequest user=ev?il?[31m status=401\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "127.0.0.3 qlp call user=q?[2Jlp status=401\n"), 4u) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace
