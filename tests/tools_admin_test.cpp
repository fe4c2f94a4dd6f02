// quilan-admin's output against quilan-serve and scripted peers on
// loopback: each host's part of a multi-host run is what a single-host
// run prints, in text and in JSON (read back with jq, its shapes the same
// for no, one and several items), a bad reply told from a failed
// connection, the exchange traced by -v without the secret, and the
// credentials of each host from a netrc file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "support/terminal.h"
#include "support/fanout_peer.h"
#include "support/peer.h"
#include "support/serve.h"

namespace {

using namespace qn_test;

// The variables that choose credentials, removed unless a case sets them.
const std::vector<std::string> kNoCredentials = {"QUILAN_USER", "QUILAN_PASSWORD", "NETRC"};

RunResult admin_run(const std::vector<std::string> &hosts, const std::vector<std::string> &args,
                    const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {admin_binary(), "-T", "5"};
    for (const std::string &h : hosts)
        argv.insert(argv.end(), {"-H", h});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// As the fixture's admin user.
RunResult admin(const std::vector<std::string> &hosts, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-u", kAdminUser});
    return admin_run(hosts, args,
                     {"QUILAN_USER", "NETRC", std::string("QUILAN_PASSWORD=") + kAdminPassword});
}

std::string at(const Serve &s, const char *name = "127.0.0.1")
{
    return std::string(name) + ":" + std::to_string(s.port("http"));
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// jq's answer to filter over text ("jq failed: ..." when it refused it).
std::string jq(const std::string &text, const std::string &filter, bool slurp = false)
{
    std::vector<std::string> argv = {"/usr/bin/jq", "-c", "-r"};
    if (slurp)
        argv.push_back("-s");
    argv.push_back(filter);
    RunResult r = run(argv, {}, 10000, write_file("admin-jq.json", text));
    return r.status == 0 ? r.out : "jq failed: " + r.err;
}

// What a host of a multi-host run prints for the outcome that a
// single-host run against `single_at` had: each line of its output, or
// the reason of its failure line.
std::string as_host_lines(const std::string &host, const RunResult &single,
                          const std::string &single_at)
{
    if (single.status != 0) {
        const std::string head = "quilan-admin: " + single_at + ": ";
        const size_t code = single.err.rfind(" (");
        if (single.err.rfind(head, 0) != 0 || code == std::string::npos || code < head.size())
            return "no failure line in: " + single.err;
        return host + "\tFAILED\t" + single.err.substr(head.size(), code - head.size()) + "\n";
    }
    std::string text;
    for (const std::string &line : lines_of(single.out))
        text += host + "\tOK\t" + line + "\n";
    return text.empty() ? host + "\tOK\t\n" : text;
}

// ---- One host and several -----------------------------------------------------

// Every command, passed and failed, run step by step on one server and on
// two others at once: each of the two prints what the one printed, in
// text and in JSON, and the run exits alike.
TEST(AdminOutput, SeveralHostsPrintWhatOneHostPrints)
{
    const std::string config =
        write_file("admin-out-config.xml", "<configure><key name='x.y'>7</key></configure>");
    struct Step {
        std::vector<std::string> args;
        int status;
        const char *reason = nullptr;  // the appliance's, in a failure's line
    } steps[] = {
        {{"show", "system.hostname"}, 0},
        {{"show", "no.such.key"}, 1, "No such key: no.such.key"},
        {{"set", "web.title", "first line\nsecond line"}, 0},
        {{"show", "web.title"}, 0},
        {{"clear", "web.title"}, 0},
        {{"copy", "/etc/motd", "/tmp/a"}, 0},
        {{"copy", "/no/such", "/tmp/c"}, 1, "No such file: /no/such"},
        {{"rename", "/tmp/a", "/tmp/b"}, 0},
        {{"read", "/tmp/b"}, 0},
        {{"remove-file", "/tmp/b"}, 0},
        {{"read", "/tmp/b"}, 1, "No such file: /tmp/b"},
        {{"download", "http://127.0.0.1:9/VIRNO-2.0.0.img"}, 0},
        {{"commit", "VIRNO-2.0.0.img"}, 0},
        {{"list"}, 0},
        {{"remove", "VIRNO-2.0.0.img"}, 1, "Image is committed: VIRNO-2.0.0.img"},
        {{"reboot"}, 0},
        {{"initialize", "bogus"}, 1, "Unknown initialize option: bogus"},
        {{"configure", config}, 0},
        {{"clone"}, 0},
        {{"initialize", "empty"}, 0},
        {{"clone"}, 0},
        {{"stats", "general", "active_sessions", "boots"}, 0},
        {{"stats", "general", "no_such_figure"}, 1, "Unknown statistic: no_such_figure"},
        {{"stats", "server", "--sort", "sessions", "name", "sessions"}, 0},
        {{"stats", "client", "--url", "rtsp://origin-c.example/news", "address", "bytes"}, 0},
        {{"stats", "client", "--url", "rtsp://nowhere.example/", "address"}, 0},
    };
    // The steps change the servers: each format gets servers of its own.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        Serve one, two, three;
        ASSERT_TRUE(one.ok() && two.ok() && three.ok()) << one.stderr_text();
        const std::string single_at = at(one);
        const std::vector<std::string> several = {at(two), at(three)};
        for (const Step &st : steps) {
            SCOPED_TRACE(st.args[0] + (st.args.size() > 1 ? " " + st.args[1] : ""));
            std::vector<std::string> args = st.args;
            if (json)
                args.insert(args.begin(), {"--format", "json"});
            RunResult single = admin({single_at}, args);
            RunResult multi = admin(several, args);
            EXPECT_EQ(single.status, st.status) << single.err;
            EXPECT_EQ(multi.status, st.status) << multi.out;
            if (st.reason && !json) {
                EXPECT_NE(single.err.find(single_at + ": " + st.reason), std::string::npos)
                    << single.err;
            }
            if (!json) {
                EXPECT_EQ(multi.out, as_host_lines(several[0], single, single_at) +
                                         as_host_lines(several[1], single, single_at));
                continue;
            }
            EXPECT_EQ(single.err, "");
            const std::string without_host = jq(single.out, "del(.host, .port)");
            EXPECT_EQ(jq(multi.out, "del(.host, .port)"), without_host + without_host) << multi.out;
            EXPECT_EQ(jq(multi.out, ".port"), std::to_string(two.port("http")) + "\n" +
                                                  std::to_string(three.port("http")) + "\n");
        }
        EXPECT_EQ(one.stop(), 0);
        EXPECT_EQ(two.stop(), 0);
        EXPECT_EQ(three.stop(), 0);
    }
}

// The body of configure is read once, from a file or standard input, and
// goes to every host; an unreadable one is a usage error before anything
// is sent.
TEST(AdminOutput, ConfigureSendsOneBodyToEveryHost)
{
    Serve one, two;
    ASSERT_TRUE(one.ok() && two.ok()) << one.stderr_text();
    const std::string body =
        write_file("admin-stdin-config.xml", "<configure><key name='x.y'>7</key></configure>");
    RunResult piped = run({admin_binary(), "-T", "5", "-u", kAdminUser, "-H", at(one), "-H",
                           at(two), "configure", "-"},
                          {std::string("QUILAN_PASSWORD=") + kAdminPassword}, 30000, body);
    EXPECT_EQ(piped.status, 0) << piped.err;
    RunResult shown = admin({at(one), at(two)}, {"show", "x.y"});
    EXPECT_EQ(shown.out, at(one) + "\tOK\t7\n" + at(two) + "\tOK\t7\n");

    const std::string dead = "127.0.0.1:" + std::to_string(qn_test::closed_port());
    RunResult missing = admin({dead}, {"configure", temp_dir() + "/no-such-config"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("quilan-admin: cannot read " + temp_dir() + "/no-such-config\n"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
}

// ---- JSON --------------------------------------------------------------------------

// The output's shape does not depend on how many items there are: an array
// for none, one and several, an object of figures, a string for a value;
// a failure has its kind and the appliance's reason and no output.
TEST(AdminOutput, JsonShapesHoldForNoneOneAndSeveralItems)
{
    Serve s, more;
    ASSERT_TRUE(s.ok() && more.ok()) << s.stderr_text();
    ASSERT_EQ(admin({at(more)}, {"download", "http://127.0.0.1:9/VIRNO-2.0.0.img"}).status, 0);
    const std::string doc = "<?xml version='1.0'?><quilan><results status='passed'/></quilan>";
    qn_test::FanoutPeer empty("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(doc.size()) +
                                  "\r\n\r\n" + doc,
                              0, 1);
    const std::string empty_at = "127.0.0.1:" + std::to_string(empty.port());
    const std::string dead = "127.0.0.1:" + std::to_string(qn_test::closed_port());
    struct Case {
        const char *name;
        std::vector<std::string> hosts, args;
        const char *filter;
        std::string answer;
        int status;
    } cases[] = {
        {"no image", {empty_at}, {"list"}, ".output | type, length", "array\n0\n", 0},
        {"one image",
         {at(s)},
         {"list"},
         ".output | type, length, .[0]",
         "array\n1\nVIRNO-1.0.0.img\n",
         0},
        {"two images",
         {at(more)},
         {"list"},
         ".output | type, length, .[1]",
         "array\n2\nVIRNO-2.0.0.img\n",
         0},
        {"no client",
         {at(s)},
         {"stats", "client", "--url", "rtsp://nowhere.example/", "address"},
         ".output | type, length",
         "array\n0\n",
         0},
        {"one client",
         {at(s)},
         {"stats", "client", "--url", "rtsp://origin-c.example/news", "address"},
         ".output | type, length, .[0].address",
         "array\n1\n192.0.2.11\n",
         0},
        {"every client",
         {at(s)},
         {"stats", "client", "address", "duration"},
         ".output | type, length, .[2].address, .[2].duration",
         "array\n3\n198.51.100.7\n45\n",
         0},
        {"general figures",
         {at(s)},
         {"stats", "general", "active_sessions", "boots"},
         ".output | type, .active_sessions, .boots",
         "object\n43\n1\n",
         0},
        {"a value", {at(s)}, {"show", "system.hostname"}, ".output", "quilan-cache\n", 0},
        {"no output", {at(s)}, {"set", "k", "v"}, ".output | type, length", "string\n0\n", 0},
        {"the appliance's reason",
         {at(s)},
         {"show", "no.such.key"},
         "[.host, .outcome, .kind, .reason, .output] | @tsv",
         "127.0.0.1\tfailed\tapi\tNo such key: no.such.key\t\n",
         1},
        {"a host down",
         {at(s), dead},
         {"show", "system.hostname"},
         "[.port, .outcome, .kind, (.output | type)] | @tsv",
         std::to_string(s.port("http")) + "\tok\tpassed\tstring\n" + dead.substr(10) +
             "\tfailed\tconnect\tnull\n",
         7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--format=json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = admin(c.hosts, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lines_of(r.out).size(), c.hosts.size()) << r.out;
        EXPECT_EQ(jq(r.out, c.filter), c.answer) << r.out;
    }
    EXPECT_TRUE(empty.wait_done());
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(more.stop(), 0);
}

// ---- Bad replies -----------------------------------------------------------------

// A reply that breaks the HTTP framing is a bad reply (exit status 8, kind
// bad-reply), not a failed connection, on one host and on several.
TEST(AdminOutput, ABadReplyIsNotAConnectionFailure)
{
    struct Case {
        const char *name;
        std::string reply;
    } cases[] = {
        {"an endless header line",
         "HTTP/1.0 200 OK\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n"},
        {"an absurd Content-Length",
         "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n<quilan/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PeerOptions four;
        four.max_connections = 4;
        Peer peer(Peer::reply(c.reply), four);
        const std::string h = "127.0.0.1:" + std::to_string(peer.port());
        RunResult text = admin({h}, {"show", "k"});
        EXPECT_EQ(text.status, 8) << text.err;
        EXPECT_EQ(text.err, "quilan-admin: " + h + ": Bad reply (-100)\n");
        RunResult json = admin({h}, {"--format", "json", "show", "k"});
        EXPECT_EQ(json.status, 8) << json.err;
        EXPECT_EQ(jq(json.out, "[.kind, .reason] | @tsv"), "bad-reply\tBad reply\n") << json.out;
        RunResult both = admin({h, h}, {"show", "k"});
        EXPECT_EQ(both.status, 8) << both.err;
        EXPECT_EQ(both.out, h + "\tFAILED\tBad reply\n" + h + "\tFAILED\tBad reply\n");
        EXPECT_TRUE(peer.wait_done());
    }
}

// ---- -v -------------------------------------------------------------------------------

// The request and the reply of each host on standard error, one host's
// exchange before the next one's, the credentials masked; the output as
// without -v.
TEST(AdminOutput, VerboseTracesEachHostsExchangeWithoutTheSecret)
{
    Serve one, two;
    ASSERT_TRUE(one.ok() && two.ok()) << one.stderr_text();
    RunResult plain = admin({at(one)}, {"show", "system.hostname"});
    RunResult traced = admin({at(one)}, {"-v", "show", "system.hostname"});
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    for (const char *part :
         {"POST /servlets/", "Authorization: ********",
          "<show><key name='system.hostname'/></show>", "<value>quilan-cache</value>"})
        EXPECT_NE(traced.err.find(part), std::string::npos) << part << "\n" << traced.err;

    RunResult both = admin({at(one), at(two)}, {"--verbose", "--format", "json", "list"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(jq(both.out, ".output[0]"), "VIRNO-1.0.0.img\nVIRNO-1.0.0.img\n") << both.out;
    const size_t start_one = both.err.find("* " + at(one) + ": list");
    const size_t request_one = both.err.find("Host: " + at(one));
    const size_t end_one = both.err.find("* " + at(one) + ": OK");
    const size_t start_two = both.err.find("* " + at(two) + ": list");
    const size_t request_two = both.err.find("Host: " + at(two));
    EXPECT_LT(start_one, request_one) << both.err;
    EXPECT_LT(request_one, end_one) << both.err;
    EXPECT_LT(end_one, start_two) << both.err;
    EXPECT_LT(start_two, request_two) << both.err;
    EXPECT_NE(request_two, std::string::npos) << both.err;

    // Neither the password nor its Basic form "admin:s3cret".
    for (const RunResult *r : {&traced, &both}) {
        EXPECT_EQ(r->err.find(kAdminPassword), std::string::npos) << r->err;
        EXPECT_EQ(r->err.find("YWRtaW46czNjcmV0"), std::string::npos) << r->err;
    }
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
}

// ---- netrc ----------------------------------------------------------------------------

// Two servers with the same user "ops" and passwords of their own
// (pw-one, pw-two), named 127.0.0.1 and localhost.
class AdminCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        one_ = std::make_unique<Serve>(
            std::vector<std::string>{"--users", write_file("users-one", "ops:pw-one:admin\n")});
        two_ = std::make_unique<Serve>(
            std::vector<std::string>{"--users", write_file("users-two", "ops:pw-two:admin\n")});
        ASSERT_TRUE(one_->ok() && two_->ok()) << one_->stderr_text() << two_->stderr_text();
        first_ = at(*one_);
        second_ = at(*two_, "localhost");
    }
    void TearDown() override
    {
        EXPECT_EQ(one_->stop(), 0);
        EXPECT_EQ(two_->stop(), 0);
    }

    std::unique_ptr<Serve> one_, two_;
    std::string first_, second_;
};

// A netrc file gives each host its own password (and login without -u);
// without it one password serves all.
TEST_F(AdminCredentials, NetrcGivesEachHostItsOwnPassword)
{
    const std::string hosts_file = write_file("admin-netrc", "machine 127.0.0.1 login ops\n"
                                                             "  password pw-one\n"
                                                             "machine localhost login ops "
                                                             "password \"pw-two\"\n");
    const std::string default_file =
        write_file("admin-netrc-default", "machine 127.0.0.1 login ops password pw-one\n"
                                          "default login ops password pw-two\n");
    const std::string open_file = write_file("admin-netrc-open", "default password x\n");
    chmod(open_file.c_str(), 0644);
    const std::string missing = temp_dir() + "/no-netrc";
    const std::string both_ok = first_ + "\tOK\tquilan-cache\n" + second_ + "\tOK\tquilan-cache\n";
    struct Case {
        const char *name;
        std::vector<std::string> options, env;
        int status;
        std::string out, err_has;
    } cases[] = {
        {"login and password from the file", {"--netrc-file", hosts_file}, {}, 0, both_ok, ""},
        {"-u's password from the file",
         {"-u", "ops", "--netrc-file", hosts_file},
         {},
         0,
         both_ok,
         ""},
        {"the file's login before $QUILAN_USER",
         {"--netrc-file", hosts_file},
         {"QUILAN_USER=admin"},
         0,
         both_ok,
         ""},
        {"the default entry", {"--netrc-file", default_file}, {}, 0, both_ok, ""},
        {"the file from $NETRC", {"--netrc"}, {"NETRC=" + hosts_file}, 0, both_ok, ""},
        {"no entry for the user: the other sources",
         {"-u", "admin", "--netrc-file", hosts_file},
         {"QUILAN_PASSWORD=pw-one"},
         67,
         "",
         ""},
        {"no netrc: one password for all",
         {"-u", "ops"},
         {"QUILAN_PASSWORD=pw-one"},
         67,
         first_ + "\tOK\tquilan-cache\n" + second_ +
             "\tFAILED\tInvalid Jorvelle user name and/or password\n",
         ""},
        {"$QUILAN_USER without -u",
         {},
         {"QUILAN_USER=ops", "QUILAN_PASSWORD=pw-one"},
         67,
         first_ + "\tOK\tquilan-cache\n" + second_ +
             "\tFAILED\tInvalid Jorvelle user name and/or password\n",
         ""},
        {"a missing optional file",
         {"-u", "ops", "--netrc-optional"},
         {"NETRC=" + missing, "QUILAN_PASSWORD=pw-two"},
         67,
         first_ + "\tFAILED\tInvalid Jorvelle user name and/or password\n" + second_ +
             "\tOK\tquilan-cache\n",
         ""},
        {"a missing file",
         {"--netrc-file", missing},
         {},
         2,
         "",
         "cannot read the netrc file " + missing + ": No such file or directory"},
        {"a file others may read",
         {"--netrc-file", open_file},
         {},
         2,
         "",
         "readable or writable by group or others"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"show", "system.hostname"});
        std::vector<std::string> env = kNoCredentials;
        env.insert(env.end(), c.env.begin(), c.env.end());
        RunResult r = admin_run({first_, second_}, args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.out.empty() || c.status == 2) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

// A host without a netrc entry gets the password typed at a prompt that
// names the user and that host; the host with an entry keeps its own.
TEST_F(AdminCredentials, PromptNamesTheUserAndTheHost)
{
    const std::string netrc =
        write_file("prompt-netrc", "machine 127.0.0.1 login ops password pw-one\n");
    std::vector<std::string> env = kNoCredentials;
    const qn_test::exec_plan plan({admin_binary(), "-T", "5", "-u", "ops", "--netrc-file", netrc,
                                   "-H", first_, "-H", second_, "show", "system.hostname"},
                                  env);
    const qn_test::terminal_child t = qn_test::start_on_terminal(plan);
    ASSERT_GE(t.pid, 0);
    const pid_t pid = t.pid;
    const int master = t.master;
    // Everything the terminal shows until the process ends (or 10 s pass);
    // the password is typed once the prompt is there.
    std::string shown;
    bool typed = false;
    for (const int64_t deadline = now_ms() + 10000; now_ms() < deadline;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            shown.append(buf, static_cast<size_t>(n));
        }
        if (!typed && shown.find("Password for ops@localhost: ") != std::string::npos)
            typed = write(master, "pw-two\n", 7) == 7;
    }
    // Ended by now unless it waits for more at the prompt.
    const int status = qn_test::stop_child(pid, 5000);
    close(master);
    EXPECT_TRUE(typed) << shown;
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find(first_ + "\tOK\tquilan-cache"), std::string::npos) << shown;
    EXPECT_NE(shown.find(second_ + "\tOK\tquilan-cache"), std::string::npos) << shown;
}

}  // namespace
