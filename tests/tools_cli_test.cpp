// quilan-invoke and quilan-admin as scripts use them, against quilan-serve
// and scripted peers on loopback: the server verified by default over every
// TLS transport, an exit status for each class of failure, JSON (read back
// with jq) and text output, values that look like options, password
// sources and the terminal put back after a signal at the prompt, and a
// large reply written without its text being held.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>
#include <vector>

#include "platform/sanitizer.h"
#include "quilan/quilan.h"
#include "support/terminal.h"
#include "support/serve.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using namespace qn_test;

// A NAME=VALUE entry for the child's environment. Given this way, the password stays off the
// argument list and the tool has no need to prompt for it.
const std::string kPasswordEnv = std::string("QUILAN_PASSWORD=") + kAdminPassword;

RunResult invoke(const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {kPasswordEnv})
{
    std::vector<std::string> argv = {invoke_binary(), "-u", kAdminUser, "--connect-timeout", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// The counterpart for quilan-admin. Here -T limits the call's time, so a server that hangs costs a
// test about 5 seconds, and the environment is fixed to the right password.
RunResult admin(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {admin_binary(), "-u", kAdminUser, "-T", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {kPasswordEnv});
}

std::string port_of(const Serve &s, const char *listener)
{
    return std::to_string(s.port(listener));
}

// Counts occurrences of part, not lines of text, so two hits on one line count twice. The search
// goes on one character after each hit, so overlapping hits count too: "aa" occurs twice in "aaa".
size_t lines(const std::string &text, std::string_view part)
{
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

// ---- TLS ----------------------------------------------------------------------

// Three servers: one with the self-signed certificate quilan-serve makes,
// one whose certificate (of the test CA) names another host, one with the
// test CA's certificate for 127.0.0.1. By default nothing but the last
// passes, and only with the test CA trusted.
TEST(ToolsTls, ServerVerifiedByDefaultOverEveryTlsTransport)
{
    const auto &certs = qn_test::test_certs();
    Serve self_signed;
    Serve wrong_name({"--cert", certs.wrong_name_cert, "--key", certs.wrong_name_key});
    Serve right({"--cert", certs.server_cert, "--key", certs.server_key});
    ASSERT_TRUE(self_signed.ok() && wrong_name.ok() && right.ok()) << self_signed.stderr_text();

    // The CA as a hashed directory for --ca-dir.
    const std::string ca_dir = temp_dir() + "/ca-dir";
    std::filesystem::create_directories(ca_dir);
    std::filesystem::copy_file(certs.ca_cert, ca_dir + "/ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(run({"/usr/bin/openssl", "rehash", ca_dir}).status, 0);

    struct Case {
        const char *name;
        const Serve &server;
        std::vector<std::string> options;
        int status;
        const char *stderr_has;
    } cases[] = {
        {"self-signed, system CAs", self_signed, {}, 60, "self-signed certificate"},
        {"self-signed, test CA",
         self_signed,
         {"--ca-file", certs.ca_cert},
         60,
         "certificate verify failed"},
        {"wrong name, test CA",
         wrong_name,
         {"--ca-file", certs.ca_cert},
         60,
         "certificate verify failed"},
        {"right name, system CAs", right, {}, 60, "certificate verify failed"},
        {"right name, test CA file", right, {"--ca-file", certs.ca_cert}, 0, ""},
        {"right name, test CA dir", right, {"--ca-dir", ca_dir}, 0, ""},
        {"self-signed, insecure", self_signed, {"--insecure"}, 0, "warning: --insecure"},
    };
    for (const char *transport : {"https", "qlps"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(transport) + ": " + c.name);
            const std::string port = port_of(c.server, transport);
            std::vector<std::string> args = {"-t", transport, "-p", port};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {"127.0.0.1", "server-version"});
            RunResult r = invoke(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
            if (c.status != 0) {
                EXPECT_NE(r.err.find("127.0.0.1:" + port + ": failed: "), std::string::npos)
                    << r.err;
            } else {
                EXPECT_NE(r.out.find("status=\"passed\""), std::string::npos) << r.out;
            }
            EXPECT_LE(lines(r.err, "warning"), 1u) << r.err;
        }
    }
    // quilan-admin over HTTPS: the same checks, the TLS reason and host:port.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("admin: ") + c.name);
        const std::string at = "127.0.0.1:" + port_of(c.server, "https");
        std::vector<std::string> args = {"--https", "-H", at};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"show", "system.hostname"});
        RunResult r = admin(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("quilan-admin: " + at + ": TLS: TLS handshake failed"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.out, "quilan-cache\n");
        }
    }
    EXPECT_EQ(self_signed.stop(), 0);
    EXPECT_EQ(wrong_name.stop(), 0);
    EXPECT_EQ(right.stop(), 0);
}

// ---- Exit statuses ----------------------------------------------------------------

// A listener that takes connections into its backlog and never answers.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Each class from a real failure of its kind, for both clients.
TEST(ToolsExitStatus, EveryClassFromARealFailure)
{
    Serve s({"--populate", "100"});
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    SilentListener silent;
    // An HTTP server whose 200 reply is no XML at all.
    qn_test::PeerOptions two;
    two.max_connections = 2;
    qn_test::Peer garbage(
        [](qn_test::Conn &c) {
            c.read_request();
            c.send(qn_test::http_reply("not xml!!", "", qn_test::kHttp10Ok));
        },
        two);
    const std::string http = port_of(s, "http");
    const std::string batch = write_file(
        "batch.xml", "<quilan><volume-list/>"
                     "<volume-resize><volume>none</volume><new-size>1</new-size></volume-resize>"
                     "</quilan>");
    const std::string dead = std::to_string(qn_test::closed_port());
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int status;
        std::string stderr_has;
    } cases[] = {
        {"invoke: a batch whose second call failed",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", http, "-f", batch, "127.0.0.1"},
         {kPasswordEnv},
         1,
         "errno 13042"},
        {"invoke: usage",
         {invoke_binary(), "--max-reply-size=1X", "127.0.0.1", "server-version"},
         {},
         2,
         "option '--max-reply-size' wants a byte count"},
        {"invoke: refused connection",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", dead, "127.0.0.1",
          "server-version"},
         {kPasswordEnv},
         7,
         "127.0.0.1:" + dead + ": failed: errno 111: Can't connect to host"},
        {"invoke: QLP refused connection",
         {invoke_binary(), "-u", kAdminUser, "-t", "qlp", "-p", dead, "127.0.0.1",
          "server-version"},
         {kPasswordEnv},
         7,
         "Can't connect to host"},
        {"invoke: reply not XML",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", std::to_string(garbage.port()),
          "127.0.0.1", "server-version"},
         {kPasswordEnv},
         8,
         "Parsing error in results"},
        {"invoke: output device full",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", http, "-o", "/dev/full",
          "127.0.0.1", "volume-list"},
         {kPasswordEnv},
         23,
         "cannot write /dev/full: No space left on device"},
        {"invoke: standard output full",
         {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", invoke_binary(), "-u", kAdminUser, "-t",
          "http", "-p", http, "127.0.0.1", "volume-list"},
         {kPasswordEnv},
         23,
         "cannot write the output: No space left on device"},
        {"invoke: no answer within --max-time",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", silent.port(), "-T", "0.5",
          "127.0.0.1", "server-version"},
         {kPasswordEnv},
         28,
         "Call deadline of 500 ms passed"},
        {"invoke: reply over --max-reply-size",
         {invoke_binary(), "-u", kAdminUser, "-t", "http", "-p", http, "--max-reply-size=1K",
          "127.0.0.1", "volume-list"},
         {kPasswordEnv},
         8,
         "Reply larger than 1024 bytes"},
        {"invoke: QLP reply over --max-reply-size",
         {invoke_binary(), "-u", kAdminUser, "-t", "qlp", "-p", port_of(s, "qlp"),
          "--max-reply-size", "64", "127.0.0.1", "volume-list"},
         {kPasswordEnv},
         8,
         "Reply larger than 64 bytes"},
        {"invoke: wrong password over QLP",
         {invoke_binary(), "-u", kAdminUser, "-t", "qlp", "-p", port_of(s, "qlp"), "127.0.0.1",
          "server-version"},
         {"QUILAN_PASSWORD=not-it"},
         67,
         "errno 13002"},
        {"admin: refused capability",
         {admin_binary(), "-u", kReaderUser, "-H", "127.0.0.1:" + http, "reboot"},
         {std::string("QUILAN_PASSWORD=") + kReaderPassword},
         1,
         "may not run reboot"},
        {"admin: usage",
         {admin_binary(), "-T", "soon", "list"},
         {},
         2,
         "option '--max-time' wants seconds"},
        {"admin: refused connection",
         {admin_binary(), "-H", "127.0.0.1:" + dead, "list"},
         {},
         7,
         "Cannot establish connection"},
        {"admin: reply not XML",
         {admin_binary(), "-u", kAdminUser, "-H", "127.0.0.1:" + std::to_string(garbage.port()),
          "show", "k"},
         {kPasswordEnv},
         8,
         "Cannot parse xml result"},
        {"admin: output device full",
         {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", admin_binary(), "-u", kAdminUser, "-H",
          "127.0.0.1:" + http, "list"},
         {kPasswordEnv},
         23,
         "No space left on device"},
        {"admin: no answer within --max-time",
         {admin_binary(), "-T", "1", "-H", "127.0.0.1:" + silent.port(), "list"},
         {},
         28,
         "127.0.0.1:" + silent.port() + ": timed out after 1 s"},
        {"admin: reply over --max-reply-size",
         {admin_binary(), "-u", kAdminUser, "--max-reply-size", "100", "-H", "127.0.0.1:" + http,
          "read", "/etc/motd"},
         {kPasswordEnv},
         8,
         "reply larger than 100 bytes"},
        {"admin: wrong password",
         {admin_binary(), "-u", kAdminUser, "-H", "127.0.0.1:" + http, "list"},
         {"QUILAN_PASSWORD=not-it"},
         67,
         "Invalid Jorvelle user name and/or password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(c.argv, c.env, 20000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
    }
    EXPECT_EQ(s.stop(), 0);
}

// ---- Output for scripts -------------------------------------------------------------

class ToolsOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        serve_ = new Serve();
        if (!serve_->ok())
            return;
        for (const char *v : {"alpha", "beta"})
            invoke({"-t", "http", "-p", port_of(*serve_, "http"), "127.0.0.1", "volume-create",
                    "volume", v, "size", "4096"});
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(serve_->stop(), 0);
        delete serve_;
        serve_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(serve_->ok()) << serve_->stderr_text(); }

    static RunResult call(std::vector<std::string> args)
    {
        // The connection options go in front, because after the API name they would be taken for
        // its NAME VALUE pairs.
        args.insert(args.begin(), {"-t", "http", "-p", port_of(*serve_, "http")});
        return invoke(args);
    }
    // jq's answer to filter over the JSON in text ("" when jq refused it).
    static std::string jq(const std::string &text, const char *filter)
    {
        // jq is given no file name and so reads its standard input. With -r it prints strings
        // without quotes, and each answer ends in a newline.
        RunResult r = run({"/usr/bin/jq", "-r", filter}, {}, 10000, write_file("jq-in.json", text));
        // A jq failure gives a text that starts with "jq failed: ". It matches none of the
        // expected answers, so the failed comparison shows jq's own message.
        return r.status == 0 ? r.out : "jq failed: " + r.err;
    }

    static Serve *serve_;
};

Serve *ToolsOutput::serve_ = nullptr;

TEST_F(ToolsOutput, JsonFollowsTheMappingAndJqReadsIt)
{
    RunResult list = call({"--format", "json", "127.0.0.1", "volume-list"});
    ASSERT_EQ(list.status, 0) << list.err;
    struct Query {
        const char *filter, *answer;
    } queries[] = {
        {".results[\"@status\"]", "passed\n"},
        {".results.volumes[0][\"volume-info\"] | length", "2\n"},
        {".results.volumes[0][\"volume-info\"][1].name[0][\"#text\"]", "beta\n"},
        {".results.volumes[0][\"volume-info\"][0].size[0][\"#text\"]", "4096\n"},
        {".results.volumes[0][\"volume-info\"][0].snapshots[0][\"#text\"]", "\n"},
        {".results.records[0][\"#text\"]", "2\n"},
    };
    for (const Query &q : queries)
        EXPECT_EQ(jq(list.out, q.filter), q.answer) << q.filter << "\n" << list.out;

    // One child of a name is an array of one; a failed result's reason is
    // plain text, quotes and all.
    RunResult one = call({"--format=json", "127.0.0.1", "volume-list", "volume", "alpha"});
    EXPECT_EQ(jq(one.out, ".results.volumes[0][\"volume-info\"][0].name[0][\"#text\"]"), "alpha\n")
        << one.out;
    RunResult failed =
        call({"--format", "json", "127.0.0.1", "volume-create", "volume", "x\"y", "size", "many"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(jq(failed.out, ".results[\"@errno\"]"), "13006\n") << failed.out;
    EXPECT_EQ(jq(failed.out, ".results[\"@reason\"]"), "Invalid integer value for input - size\n")
        << failed.out;
}

TEST_F(ToolsOutput, TextGivesOneLinePerLeafAndFileOutput)
{
    RunResult r = call({"--format", "text", "127.0.0.1", "volume-list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "@status=passed\n"
                     "volumes[0]/volume-info[0]/name[0]=alpha\n"
                     "volumes[0]/volume-info[0]/size[0]=4096\n"
                     "volumes[0]/volume-info[0]/state[0]=online\n"
                     "volumes[0]/volume-info[0]/snapshots[0]=\n"
                     "volumes[0]/volume-info[1]/name[0]=beta\n"
                     "volumes[0]/volume-info[1]/size[0]=4096\n"
                     "volumes[0]/volume-info[1]/state[0]=online\n"
                     "volumes[0]/volume-info[1]/snapshots[0]=\n"
                     "records[0]=2\n");

    const std::string file = temp_dir() + "/result.xml";
    RunResult to_file = call({"-o", file, "127.0.0.1", "server-version"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_TRUE(well_formed(qn_test::read_file(file))) << qn_test::read_file(file);
}

// What follows API is NAME VALUE pairs as given, "--" ends the options,
// short options bundle and long ones take "=": the server receives each
// value (and refuses it as a volume name, saying so).
TEST_F(ToolsOutput, ValuesThatLookLikeOptionsStayValues)
{
    const std::string http = port_of(*serve_, "http");
    struct Case {
        std::vector<std::string> args;
        const char *volume;
    } cases[] = {
        {{"-t", "http", "-p", http, "127.0.0.1", "volume-create", "volume", "-k", "size", "1"},
         "-k"},
        {{"-t", "http", "127.0.0.1", "-p", http, "volume-create", "volume", "--port=1", "size",
          "1"},
         "--port=1"},
        {{"-xthttp", "--port=" + http, "--", "127.0.0.1", "volume-create", "volume", "-T", "size",
          "1"},
         "-T"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        RunResult r = invoke(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("failed: errno 13040: Invalid name: ") + c.volume + "\n"),
                  std::string::npos)
            << r.err;
    }
}

// ---- Passwords ------------------------------------------------------------------------

TEST(ToolsPassword, FileVariableOrTerminalNeverNothing)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string good = write_file("pw-good", std::string(kAdminPassword) + "\n");
    const std::string open = write_file("pw-open", kAdminPassword);
    chmod(open.c_str(), 0640);
    const std::string writable = write_file("pw-writable", kAdminPassword);
    chmod(writable.c_str(), 0620);
    const std::string world_writable = write_file("pw-world-writable", kAdminPassword);
    chmod(world_writable.c_str(), 0602);
    const std::string http = port_of(s, "http");
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        int status;
        const char *stderr_has;
    } cases[] = {
        {"file", {"--password-file", good}, {}, 0, ""},
        {"file before the variable", {"--password-file", good}, {"QUILAN_PASSWORD=not-it"}, 0, ""},
        {"group-readable file",
         {"--password-file", open},
         {kPasswordEnv},
         2,
         "readable or writable by group or others"},
        {"group-writable file",
         {"--password-file", writable},
         {kPasswordEnv},
         2,
         "readable or writable by group or others"},
        {"world-writable file",
         {"--password-file", world_writable},
         {kPasswordEnv},
         2,
         "readable or writable by group or others"},
        {"missing file",
         {"--password-file", temp_dir() + "/none"},
         {},
         2,
         "cannot read the password file"},
        {"no source", {}, {}, 2, "a password is needed"},
        {"another variable",
         {"--password-env", "MY_PW"},
         {std::string("MY_PW=") + kAdminPassword},
         0,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {invoke_binary(), "-u", kAdminUser, "-t",
                                         "http",          "-p", http};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.insert(argv.end(), {"127.0.0.1", "server-version"});
        RunResult r = run(argv, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        std::vector<std::string> admin_argv = {admin_binary(), "-u", kAdminUser, "-H",
                                               "127.0.0.1:" + http};
        admin_argv.insert(admin_argv.end(), c.extra.begin(), c.extra.end());
        admin_argv.push_back("list");
        RunResult a = run(admin_argv, c.env);
        EXPECT_EQ(a.status, c.status) << a.err;
        EXPECT_NE(a.err.find(c.stderr_has), std::string::npos) << a.err;
    }
    EXPECT_EQ(s.stop(), 0);
}

// Waits up to timeout_ms for text in what fd gives; all read so far.
std::string read_until(int fd, const std::string &text, int timeout_ms)
{
    std::string got;
    const int64_t deadline = now_ms() + timeout_ms;
    // The search covers all that was read so far, because text may arrive split, for example
    // "Pass" and then "word: ". The result can hold more than text, or lack it after a time-out,
    // so callers must search it themselves.
    while (got.find(text) == std::string::npos && now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0)
            break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        // On Linux, reading a pty master fails once the other side is fully closed. That ends the
        // loop like an end of file, and what was read before is still returned.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Ctrl-C or SIGTERM at the prompt: the process ends by the signal and the
// terminal has its echo back.
TEST(ToolsPassword, TerminalRestoredAfterSignalAtThePrompt)
{
    struct Case {
        const char *name;
        int signal;      // sent with kill, or 0
        char keystroke;  // typed on the terminal, or 0
        int ends_by;
    } cases[] = {
        {"Ctrl-C", 0, '\003', SIGINT},
        {"SIGTERM", SIGTERM, 0, SIGTERM},
        {"SIGINT", SIGINT, 0, SIGINT},
    };
    const std::string tool = invoke_binary();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qn_test::exec_plan plan(
            {tool, "-u", kAdminUser, "-t", "http", "-p", "1", "127.0.0.1", "server-version"},
            {"QUILAN_PASSWORD"});
        const qn_test::terminal_child term = qn_test::start_on_terminal(plan);
        ASSERT_GE(term.pid, 0);
        const pid_t pid = term.pid;
        const int master = term.master;
        int slave = open(term.name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        const std::string prompt = std::string("Password for ") + kAdminUser + "@127.0.0.1: ";
        std::string shown = read_until(master, prompt, 5000);
        ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(t.c_lflag & ECHO, 0u) << "echo is off at the prompt";
        if (c.keystroke)
            ASSERT_EQ(write(master, &c.keystroke, 1), 1);
        else
            kill(pid, c.signal);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 500 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ends_by) << status;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo is back";
        close(slave);
        close(master);
    }
}

// Load mode for a time, its progress on the terminal that standard error
// is, and the summary after it.
TEST(ToolsLoad, RunsForItsDurationWithProgressOnATerminal)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const qn_test::exec_plan plan({invoke_binary(), "-u", kAdminUser, "-t", "http", "-p",
                                   port_of(s, "http"), "--duration", "1.5", "--concurrency", "2",
                                   "127.0.0.1", "server-version"},
                                  {std::string("QUILAN_PASSWORD=") + kAdminPassword});
    const int64_t t0 = now_ms();
    const qn_test::terminal_child term = qn_test::start_on_terminal(plan);
    ASSERT_GE(term.pid, 0);
    const pid_t pid = term.pid;
    const int master = term.master;
    const std::string shown = read_until(master, "latency us:", 10000);
    int status = 0;
    waitpid(pid, &status, 0);
    const int64_t took = now_ms() - t0;
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;
    const size_t progress = shown.find("calls/s\033[K");
    const size_t summary = shown.find("threads 2");
    EXPECT_NE(progress, std::string::npos) << shown;
    EXPECT_NE(summary, std::string::npos) << shown;
    EXPECT_LT(progress, summary) << shown;
    long calls = 0, failed = -1;
    const size_t line =
        summary == std::string::npos ? std::string::npos : shown.rfind("calls ", summary);
    ASSERT_NE(line, std::string::npos) << shown;
    EXPECT_EQ(std::sscanf(shown.c_str() + line, "calls %ld failed %ld", &calls, &failed), 2)
        << shown;
    EXPECT_GT(calls, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 6000);
    EXPECT_EQ(s.stop(), 0);
}

// ---- A large reply ---------------------------------------------------------------------

// Bytes of memory that a results tree of the reply in path takes, measured
// in this process as the growth of its resident set while the reply
// parser builds it.
long tree_kb(const std::string &path)
{
    // The text is loaded before the first measurement, so only what the parser allocates counts as
    // growth. The result is in kB.
    std::string text = qn_test::read_file(path);
    xml_ctx *ctx = xml_create();
    const long before = qn_test::status_kb("VmRSS");
    const bool parsed = xml_parse_string(text.c_str(), ctx) == 1 && ctx->parse_error == nullptr;
    const long after = qn_test::status_kb("VmRSS");
    // Released only after the second measurement, since the tree must still be in memory when it
    // is taken. This also runs after a failed parse, which gives -1.
    xml_release(ctx);
    return parsed ? after - before : -1;
}

// A reply of tens of MB in every format: the tool's peak is its peak for
// a small reply plus the tree, with far less than the reply's text beside
// it (rendering it whole first costs the text at least once more).
TEST(ToolsLargeReply, WrittenWhileTheTreeIsWalked)
{
    const bool sanitized = QN_ASAN || QN_TSAN;
    // Some 80 MB of reply.
    const int volumes = sanitized ? 20000 : 350000;
    Serve s({"--populate", std::to_string(volumes), "--max-body", "1048576"});
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = port_of(s, "http");
    RunResult small =
        invoke({"-t", "http", "-p", http, "127.0.0.1", "volume-list", "volume", "vol0000000"});
    ASSERT_EQ(small.status, 0) << small.err;

    const std::string file = temp_dir() + "/large.xml";
    RunResult xml = invoke({"-t", "http", "-p", http, "-o", file, "127.0.0.1", "volume-list"});
    ASSERT_EQ(xml.status, 0) << xml.err;
    const long reply_kb = static_cast<long>(std::filesystem::file_size(file) / 1024);
    const std::string last = "vol" + std::string(7 - std::to_string(volumes - 1).size(), '0') +
                             std::to_string(volumes - 1);
    EXPECT_NE(qn_test::read_file(file).find("<name>" + last + "</name>"), std::string::npos);
    const long tree = tree_kb(file);
    ASSERT_GT(tree, 0);

    for (const char *format : {"xml", "json", "text"}) {
        SCOPED_TRACE(format);
        RunResult r = invoke({"-t", "http", "-p", http, "--format", format, "-o", "/dev/null",
                              "127.0.0.1", "volume-list"});
        ASSERT_EQ(r.status, 0) << r.err;
        const long extra = r.max_rss_kb - small.max_rss_kb;
        std::printf("%s: reply %ld kB, tree %ld kB, tool peak %ld kB (%ld kB over a small reply)\n",
                    format, reply_kb, tree, r.max_rss_kb, extra);
        if (!sanitized) {
            EXPECT_LE(extra, tree + reply_kb / 2);
        }
    }
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
