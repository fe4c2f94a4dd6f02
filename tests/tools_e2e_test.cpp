// quilan-invoke and quilan-admin end to end against quilan-serve: every
// transport, the exit statuses of passed, failed and refused calls and of
// usage errors, the messages of refused and invalid calls, well-formed
// replies, and admin runs over several hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "support/serve.h"
#include "support/certs.h"
#include "support/fanout_peer.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using namespace qn_test;

std::string password_env(const char *password)
{
    return std::string("QUILAN_PASSWORD=") + password;
}

using qn_test::closed_port;

// ---- quilan-invoke ----------------------------------------------------------

class InvokeE2e : public ::testing::Test {
protected:
    // One server serves the whole suite, started before the first test, so whatever a test creates
    // stays visible to the tests after it. The certificate and key are what the https and qlps
    // cases check with --ca-file.
    static void SetUpTestSuite()
    {
        const auto &certs = qn_test::test_certs();
        serve_ = new Serve({"--cert", certs.server_cert, "--key", certs.server_key});
    }
    // The server's own exit status is part of the test. stop() has to come before delete, since
    // its result and the error text are both read from the live object.
    static void TearDownTestSuite()
    {
        EXPECT_EQ(serve_->stop(), 0) << serve_->stderr_text();
        delete serve_;
        serve_ = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test body, so no test asks for the ports of a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(serve_->ok()) << serve_->stderr_text(); }

    // quilan-invoke over HTTP as user with password, then the given args.
    static RunResult invoke(std::vector<std::string> args, const char *user = kAdminUser,
                            const char *password = kAdminPassword,
                            const std::string &stdin_path = "/dev/null")
    {
        std::vector<std::string> argv = {invoke_binary(), "-T", "5"};
        if (user)
            argv.insert(argv.end(), {"-u", user});
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {password_env(password)}, 30000, stdin_path);
    }
    static std::vector<std::string> http()
    {
        return {"-t", "http", "-p", std::to_string(serve_->port("http"))};
    }
    static std::vector<std::string> with(std::vector<std::string> a,
                                         const std::vector<std::string> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    static Serve *serve_;
};

// Null until SetUpTestSuite runs and again after TearDownTestSuite.
Serve *InvokeE2e::serve_ = nullptr;

TEST_F(InvokeE2e, CallsPassOverEveryTransport)
{
    const auto &certs = qn_test::test_certs();
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *listener;
    } cases[] = {
        {"http", {"-t", "http", "-s", "truvo"}, "http"},
        {"http keep-alive", {"-t", "http", "-s", "truvo", "--keep-alive"}, "http"},
        {"https", {"-t", "https", "--ca-file", certs.ca_cert}, "https"},
        {"qlp", {"-t", "qlp"}, "qlp"},
        {"qlps", {"-t", "qlps", "--ca-file", certs.ca_cert}, "qlps"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> opts =
            with(c.options, {"-p", std::to_string(serve_->port(c.listener))});
        std::string vol = "e2e_vol_" + std::to_string(n++);
        RunResult created =
            invoke(with(opts, {"127.0.0.1", "volume-create", "volume", vol, "size", "4096"}));
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_NE(created.out.find("status=\"passed\""), std::string::npos) << created.out;
        EXPECT_TRUE(well_formed(created.out)) << created.out;

        RunResult listed = invoke(with(opts, {"127.0.0.1", "volume-list", "volume", vol}));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("<name>" + vol + "</name>"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("<size>4096</size>"), std::string::npos) << listed.out;
        EXPECT_TRUE(well_formed(listed.out)) << listed.out;
    }
}

TEST_F(InvokeE2e, RequestFromFileAndStandardInput)
{
    std::string file = write_file("request.xml", "<volume-list/>");
    RunResult r = invoke(with(http(), {"-f", file, "127.0.0.1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<volumes"), std::string::npos) << r.out;
    EXPECT_TRUE(well_formed(r.out)) << r.out;

    std::string on_stdin = write_file("stdin.xml", "<server-version/>");
    RunResult piped =
        invoke(with(http(), {"-f", "-", "127.0.0.1"}), kAdminUser, kAdminPassword, on_stdin);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("<version>"), std::string::npos) << piped.out;

    std::string broken = write_file("broken.xml", "<volume-list>");
    RunResult bad = invoke(with(http(), {"-f", broken, "127.0.0.1"}));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(broken + ":1:14: Premature end of data in tag volume-list line 1\n"),
              std::string::npos)
        << bad.err;
}

// Failed calls: the status of their class, a well-formed failed result on
// standard output and the endpoint, error number and reason on standard
// error.
TEST_F(InvokeE2e, FailedCallsExplainThemselves)
{
    const std::string at = "127.0.0.1:" + std::to_string(serve_->port("http")) + ": failed: ";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *user, *password;
        int status;
        const char *stderr_has;
    } cases[] = {
        {"invalid input",
         {"127.0.0.1", "volume-create", "volume", "v_bad", "size", "many"},
         kAdminUser,
         kAdminPassword,
         1,
         "errno 13006: Invalid integer value for input - size"},
        {"refused capability",
         {"127.0.0.1", "volume-create", "volume", "v_ro", "size", "1"},
         kReaderUser,
         kReaderPassword,
         1,
         "errno 13003: User reader may not call volume-create"},
        {"wrong password",
         {"127.0.0.1", "server-version"},
         kAdminUser,
         "not-it",
         67,
         "errno 13002: HTTP POST - Authorization failed"},
        {"unknown API", {"127.0.0.1", "no-such-api"}, kAdminUser, kAdminPassword, 1, "errno 13001"},
        {"model error",
         {"127.0.0.1", "volume-resize", "volume", "nowhere", "new-size", "5"},
         kAdminUser,
         kAdminPassword,
         1,
         "errno 13042"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = invoke(with(http(), c.args), c.user, c.password);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(at + c.stderr_has), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("status=\"failed\""), std::string::npos) << r.out;
        EXPECT_TRUE(well_formed(r.out)) << r.out;
    }

    // Nothing listening: no reply to print, still a clear failure.
    const int port = closed_port();
    RunResult refused =
        invoke({"-t", "http", "-p", std::to_string(port), "127.0.0.1", "server-version"});
    EXPECT_EQ(refused.status, 7);
    EXPECT_NE(refused.err.find("127.0.0.1:" + std::to_string(port) +
                               ": failed: errno 111: Can't connect to host"),
              std::string::npos)
        << refused.err;
}

// -x echoes the request and the reply on standard error, never the password.
TEST_F(InvokeE2e, TraceShowsTheExchangeButNotThePassword)
{
    for (const char *transport : {"http", "qlp"}) {
        SCOPED_TRACE(transport);
        RunResult r = invoke({"-x", "-t", transport, "-p", std::to_string(serve_->port(transport)),
                              "127.0.0.1", "server-version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("QN_SERVER_INVOKE_ELEM:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("::XML DEBUG BEGIN::"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("<server-version"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kAdminPassword), std::string::npos) << r.err;
        EXPECT_TRUE(well_formed(r.out)) << r.out;
    }
}

// Usage errors: status 2, one message in one wording and the pointer to
// --help, nothing on standard output and nothing sent.
TEST_F(InvokeE2e, UsageErrorsExitWithTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "missing HOST"},
        {{"127.0.0.1"}, "missing API"},
        {{"127.0.0.1", "volume-list", "volume"}, "every NAME needs a VALUE"},
        {{"-t", "smoke", "127.0.0.1", "server-version"},
         "option '--transport' wants http, https, qlp or qlps, not 'smoke'"},
        {{"--port=70000", "127.0.0.1", "server-version"},
         "option '--port' wants a number from 1 to 65535, not '70000'"},
        {{"--bogus", "127.0.0.1", "server-version"}, "option '--bogus' is not known"},
        {{"-q", "127.0.0.1", "server-version"}, "option '-q' is not known"},
        {{"--ca", "x", "127.0.0.1", "server-version"}, "option '--ca' is ambiguous"},
        {{"127.0.0.1", "server-version", "-p"}, "every NAME needs a VALUE"},
        {{"-t", "http", "--port"}, "option '--port' needs a value"},
        {{"--insecure=yes", "127.0.0.1", "server-version"}, "option '--insecure' takes no value"},
        {{"--keep-alive", "-t", "http", "127.0.0.1", "server-version"},
         "option '--keep-alive' needs '--server-type truvo' or 'karva'"},
        {{"--keep-alive", "-s", "truvo", "-t", "qlp", "-p", "1", "127.0.0.1", "server-version"},
         "option '--keep-alive' keeps HTTP and HTTPS connections"},
        {{"-t", "qlp", "127.0.0.1", "server-version"},
         "transports qlp and qlps have no default port"},
        {{"-f", "-", "127.0.0.1", "server-version"},
         "a request file takes no API or NAME VALUE arguments"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = invoke(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("quilan-invoke: ") + r.err.substr(15, r.err.find('\n') - 15) +
                             "\nTry 'quilan-invoke --help' for more information.\n");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// --help and --version: standard output, status 0; a full output device
// gives the write-error status.
TEST(ToolsE2e, HelpAndVersion)
{
    for (const std::string &tool : {invoke_binary(), admin_binary(), serve_binary()}) {
        SCOPED_TRACE(tool);
        RunResult help = run({tool, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        RunResult version = run({tool, "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_NE(version.out.find(std::string("quilan ") + QN_VERSION_STRING + " libxml2/"),
                  std::string::npos)
            << version.out;
        EXPECT_NE(version.out.find(" OpenSSL/"), std::string::npos) << version.out;
    }
    // The clients' help holds the exit-status table.
    for (const std::string &tool : {invoke_binary(), admin_binary()}) {
        RunResult help = run({tool, "-h"});
        for (const char *line :
             {"   7  could not resolve", "  23  the output could not", "  60  TLS", "  67  auth"})
            EXPECT_NE(help.out.find(line), std::string::npos) << tool << ": " << line;
        RunResult full = run({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", tool});
        EXPECT_EQ(full.status, 23) << full.err;
    }
}

// ---- quilan-admin -----------------------------------------------------------

RunResult admin(const std::vector<std::string> &hosts, std::vector<std::string> args,
                const char *user = kAdminUser, const char *password = kAdminPassword)
{
    // As in invoke(), the options come first and the command with its arguments last.
    std::vector<std::string> argv = {admin_binary(), "-T", "5"};
    if (user)
        argv.insert(argv.end(), {"-u", user});
    // One -H for each host, in the given order and with duplicates kept; the expected output of
    // the multi-host tests relies on both.
    for (const std::string &h : hosts)
        argv.insert(argv.end(), {"-H", h});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {password_env(password)});
}

std::string at(const Serve &s, const char *name = "127.0.0.1")
{
    return std::string(name) + ":" + std::to_string(s.port("http"));
}

TEST(AdminE2e, SingleHostCommands)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    RunResult set = admin({at(s)}, {"set", "web.title", "a <b> & 'c'"});
    EXPECT_EQ(set.status, 0) << set.err;
    RunResult show = admin({at(s)}, {"show", "web.title"}, kReaderUser, kReaderPassword);
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "a <b> & 'c'\n");

    RunResult list = admin({at(s)}, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "VIRNO-1.0.0.img\n");

    RunResult refused = admin({at(s)}, {"reboot"}, kReaderUser, kReaderPassword);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("User reader may not run reboot"), std::string::npos) << refused.err;

    RunResult wrong = admin({at(s)}, {"show", "web.title"}, kAdminUser, "not-it");
    EXPECT_EQ(wrong.status, 67);
    EXPECT_NE(wrong.err.find("Invalid Jorvelle user name and/or password"), std::string::npos)
        << wrong.err;

    RunResult stats = admin({at(s)}, {"stats", "general", "active_sessions", "boots"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, "active_sessions=43\nboots=1\n");
    // A figure the appliance does not know: the run fails with a message.
    RunResult unknown = admin({at(s)}, {"stats", "general", "no_such_figure"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("quilan-admin: ", 0), 0u) << unknown.err;
    EXPECT_EQ(unknown.err.find("quilan-admin:  ("), std::string::npos)
        << "empty error message: " << unknown.err;

    const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    RunResult down = admin({dead}, {"show", "web.title"});
    EXPECT_EQ(down.status, 7);
    EXPECT_NE(down.err.find("quilan-admin: " + dead + ": Cannot establish connection"),
              std::string::npos)
        << down.err;
}

// The file, image and configuration commands, run in this order against one
// appliance: each step's status and output, and what later steps see of it.
TEST(AdminE2e, FileImageAndConfigurationCommands)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string config =
        write_file("admin-config.xml", "<configure><key name='x.y'>7</key></configure>");
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;  // exact standard output
        const char *err_has;
    } steps[] = {
        {{"copy", "/etc/motd", "/tmp/a"}, 0, "", ""},
        {{"rename", "/tmp/a", "/tmp/b"}, 0, "", ""},
        {{"read", "/tmp/b"}, 0, "quilan-serve cache appliance\n", ""},
        {{"read", "/tmp/a"}, 1, "", "quilan-admin: "},
        {{"remove-file", "/tmp/b"}, 0, "", ""},
        {{"read", "/tmp/b"}, 1, "", "quilan-admin: "},
        {{"copy", "/no/such", "/tmp/c"}, 1, "", "No such file: /no/such"},
        {{"download", "http://127.0.0.1:9/VIRNO-2.0.0.img"}, 0, "", ""},
        {{"commit", "VIRNO-2.0.0.img"}, 0, "", ""},
        {{"list"}, 0, "VIRNO-1.0.0.img\nVIRNO-2.0.0.img\n", ""},
        {{"remove", "VIRNO-2.0.0.img"}, 1, "", "Image is committed: VIRNO-2.0.0.img"},
        {{"initialize", "bogus"}, 1, "", "Unknown initialize option: bogus"},
        {{"initialize", "empty"}, 0, "", ""},
        {{"clone"}, 0, "<configure></configure>", ""},
        {{"configure", config}, 0, "", ""},
        {{"show", "x.y"}, 0, "7\n", ""},
        {{"initialize", "factory"}, 0, "", ""},
        {{"show", "system.hostname"}, 0, "quilan-cache\n", ""},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.args[0] + (st.args.size() > 1 ? " " + st.args[1] : ""));
        RunResult r = admin({at(s)}, st.args);
        EXPECT_EQ(r.status, st.status) << r.err;
        EXPECT_EQ(r.out, st.out);
        EXPECT_NE(r.err.find(st.err_has), std::string::npos) << r.err;
    }
    // "-" reads the configuration from standard input.
    RunResult piped =
        run({admin_binary(), "-T", "5", "-u", kAdminUser, "-H", at(s), "configure", "-"},
            {password_env(kAdminPassword)}, 30000, config);
    EXPECT_EQ(piped.status, 0) << piped.err;
    RunResult cloned = admin({at(s)}, {"clone"});
    EXPECT_NE(cloned.out.find("<key name='x.y'>7</key>"), std::string::npos) << cloned.out;
}

TEST(AdminE2e, UsageErrorsExitWithTwo)
{
    struct Case {
        std::vector<std::string> hosts, args;
        const char *stderr_has;
    } cases[] = {
        {{"127.0.0.1:1"}, {"frobnicate"}, "unknown command or wrong arguments"},
        {{"127.0.0.1:1"}, {"set", "only-key"}, "unknown command or wrong arguments"},
        {{"127.0.0.1:1"}, {"stats", "weekly", "x"}, "unknown command or wrong arguments"},
        {{"127.0.0.1:99999"}, {"list"}, "bad port in 127.0.0.1:99999"},
        {{"[::1]:0"}, {"list"}, "bad port in [::1]:0"},
        {{"127.0.0.1:1"}, {}, "missing COMMAND"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stderr_has);
        RunResult r = admin(c.hosts, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'quilan-admin --help' for more information.\n"),
                  std::string::npos)
            << r.err;
    }
    RunResult bad_option = run({admin_binary(), "--nope", "list"});
    EXPECT_EQ(bad_option.status, 2);
    EXPECT_NE(bad_option.err.find("quilan-admin: option '--nope' is not known"), std::string::npos)
        << bad_option.err;
}

// Several -H hosts: one line per host:port in the order given, with its
// own outcome; a failed host gives its class's exit status.
TEST(AdminE2e, SeveralHosts)
{
    Serve one, two;
    ASSERT_TRUE(one.ok()) << one.stderr_text();
    ASSERT_TRUE(two.ok()) << two.stderr_text();
    ASSERT_EQ(admin({at(one)}, {"set", "site.name", "first"}).status, 0);
    ASSERT_EQ(admin({at(two)}, {"set", "site.name", "second"}).status, 0);

    {
        SCOPED_TRACE("the same server twice");
        RunResult r = admin({at(one), at(one)}, {"show", "site.name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, at(one) + "\tOK\tfirst\n" + at(one) + "\tOK\tfirst\n");
    }
    {
        SCOPED_TRACE("two servers, told apart by name");
        RunResult r = admin({at(one, "127.0.0.1"), at(two, "localhost")}, {"show", "site.name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, at(one) + "\tOK\tfirst\n" + at(two, "localhost") + "\tOK\tsecond\n");
    }
    {
        // Both on 127.0.0.1: each line must still carry its own server's value.
        SCOPED_TRACE("two servers on one address");
        RunResult r = admin({at(one), at(two)}, {"show", "site.name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, at(one) + "\tOK\tfirst\n" + at(two) + "\tOK\tsecond\n");
    }
    {
        SCOPED_TRACE("a command without a multi-host form");
        RunResult r = admin({at(one), at(two)}, {"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, at(one) + "\tOK\tVIRNO-1.0.0.img\n" + at(two) + "\tOK\tVIRNO-1.0.0.img\n");
    }
    {
        SCOPED_TRACE("statistics of several hosts");
        RunResult r =
            admin({at(one), at(two, "localhost")},
                  {"stats", "server", "--sort", "sessions", "--limit", "1", "name", "sessions"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto table = [](const std::string &h) {
            return h + "\tOK\t[0]\n" + h + "\tOK\t  name=origin-c\n" + h + "\tOK\t  sessions=27\n";
        };
        EXPECT_EQ(r.out, table(at(one)) + table(at(two, "localhost")));
    }
    {
        SCOPED_TRACE("one host down");
        std::string dead = "127.0.0.1:" + std::to_string(closed_port());
        RunResult show = admin({at(one, "localhost"), dead}, {"show", "site.name"});
        EXPECT_EQ(show.status, 7);
        EXPECT_EQ(show.out, at(one, "localhost") + "\tOK\tfirst\n" + dead +
                                "\tFAILED\tCannot establish connection to Jorvelle\n");
        RunResult list = admin({at(one), dead}, {"list"});
        EXPECT_EQ(list.status, 7);
        EXPECT_NE(list.out.find(at(one) + "\tOK\tVIRNO-1.0.0.img\n" + dead + "\tFAILED\t"),
                  std::string::npos)
            << list.out;
    }
    {
        SCOPED_TRACE("a refused capability on several hosts");
        RunResult r = admin({at(one), at(two)}, {"reboot"}, kReaderUser, kReaderPassword);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, at(one) + "\tFAILED\tUser reader may not run reboot\n" + at(two) +
                             "\tFAILED\tUser reader may not run reboot\n");
    }
    EXPECT_EQ(one.stop(), 0) << one.stderr_text();
    EXPECT_EQ(two.stop(), 0) << two.stderr_text();
}

// Every command over two hosts, one of which takes the request and never
// answers: each run ends within its budget, the silent host is
// reported as timed out (and the run's status is the time-out's), and the
// other host's line is what it is when both hosts answer. Both hosts have
// the same name.
TEST(AdminE2e, OneSilentHostEndsWithinTheBudgetForEveryCommand)
{
    const std::string config = write_file("silent-config.xml", "<configure/>");
    const std::vector<std::vector<std::string>> commands = {
        {"show", "k"},
        {"set", "k", "v"},
        {"clear", "k"},
        {"copy", "/a", "/b"},
        {"rename", "/a", "/b"},
        {"remove-file", "/a"},
        {"read", "/a"},
        {"download", "http://127.0.0.1:9/i.img"},
        {"commit", "i.img"},
        {"list"},
        {"remove", "i.img"},
        {"reboot"},
        {"configure", config},
        {"initialize", "empty"},
        {"clone"},
        {"stats", "general", "boots"},
    };
    const size_t n = commands.size();
    // Sixteen runs of two hosts at once: the budget leaves the answering
    // host time on a loaded machine and in the slower sanitizer builds.
    const int budget_s = QN_ASAN || QN_TSAN ? 4 : 2;
    const std::string budget = std::to_string(budget_s);
    const std::string doc =
        "<?xml version='1.0'?><quilan><results status='passed'><value>v</value></results></quilan>";
    // Both peers serve all their connections at once, and stay for longer
    // than the budget; the answering one until the test ends, however many
    // connections the runs make.
    qn_test::FanoutPeer good(qn_test::http_reply(doc, "", qn_test::kHttp10Ok), 0, 1000, 60000);
    qn_test::FanoutPeer silent("", -1, static_cast<int>(n), (budget_s + 5) * 1000);
    const std::string good_host = "127.0.0.1:" + std::to_string(good.port());
    const std::string silent_host = "127.0.0.1:" + std::to_string(silent.port());

    struct Outcome {
        RunResult both_answer, one_silent;
        long silent_ms = 0;
    };
    std::vector<Outcome> outs(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        auto argv = [&, i](const std::string &second) {
            std::vector<std::string> a = {admin_binary(), "-T",      budget, "-u",  kAdminUser,
                                          "-H",           good_host, "-H",   second};
            a.insert(a.end(), commands[i].begin(), commands[i].end());
            return a;
        };
        threads.emplace_back([&, i, argv] {
            outs[i].both_answer = run(argv(good_host), {password_env(kAdminPassword)}, 10000);
            const int64_t t0 = now_ms();
            outs[i].one_silent = run(argv(silent_host), {password_env(kAdminPassword)}, 10000);
            outs[i].silent_ms = static_cast<long>(now_ms() - t0);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(commands[i][0]);
        const Outcome &o = outs[i];
        const std::string &both = o.both_answer.out;
        ASSERT_EQ(both.size() % 2, 0u) << both;
        const std::string good_part = both.substr(0, both.size() / 2);
        ASSERT_EQ(both.substr(both.size() / 2), good_part) << both;
        EXPECT_EQ(good_part.rfind(good_host + "\t", 0), 0u) << both;
        const std::string timed_out = silent_host + "\tFAILED\ttimed out after " + budget + " s\n";
        EXPECT_EQ(o.one_silent.out, good_part + timed_out);
        EXPECT_EQ(o.one_silent.status, 28) << o.one_silent.err;
        EXPECT_GE(o.silent_ms, budget_s * 1000);
        EXPECT_LT(o.silent_ms, budget_s * 1000 + 1500);
    }
    EXPECT_TRUE(silent.wait_done());
}

}  // namespace
