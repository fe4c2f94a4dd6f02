// quilan-admin's output against quilan-serve on loopback: each host's
// part of a multi-host run is what a single-host run prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace qn_e2e;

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
    return admin_run(hosts, args, {std::string("QUILAN_PASSWORD=") + kAdminPassword});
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
// two others at once: each of the two prints what the one printed, and the
// run exits alike.
TEST(AdminOutput, SeveralHostsPrintWhatOneHostPrints)
{
    const std::string config =
        write_file("admin-out-config.xml", "<configure><key name='x.y'>7</key></configure>");
    struct Step {
        std::vector<std::string> args;
        int status;
    } steps[] = {
        {{"show", "system.hostname"}, 0},
        {{"show", "no.such.key"}, 1},
        {{"set", "web.title", "first line\nsecond line"}, 0},
        {{"show", "web.title"}, 0},
        {{"clear", "web.title"}, 0},
        {{"copy", "/etc/motd", "/tmp/a"}, 0},
        {{"copy", "/no/such", "/tmp/c"}, 1},
        {{"rename", "/tmp/a", "/tmp/b"}, 0},
        {{"read", "/tmp/b"}, 0},
        {{"remove-file", "/tmp/b"}, 0},
        {{"read", "/tmp/b"}, 1},
        {{"download", "http://127.0.0.1:9/VIRNO-2.0.0.img"}, 0},
        {{"commit", "VIRNO-2.0.0.img"}, 0},
        {{"list"}, 0},
        {{"remove", "VIRNO-2.0.0.img"}, 1},
        {{"reboot"}, 0},
        {{"initialize", "bogus"}, 1},
        {{"configure", config}, 0},
        {{"clone"}, 0},
        {{"initialize", "empty"}, 0},
        {{"clone"}, 0},
        {{"stats", "general", "active_sessions", "boots"}, 0},
        {{"stats", "general", "no_such_figure"}, 1},
        {{"stats", "server", "--sort", "sessions", "name", "sessions"}, 0},
        {{"stats", "client", "--url", "rtsp://origin-c.example/news", "address", "bytes"}, 0},
        {{"stats", "client", "--url", "rtsp://nowhere.example/", "address"}, 0},
    };
    Serve one, two, three;
    ASSERT_TRUE(one.ok() && two.ok() && three.ok()) << one.stderr_text();
    const std::string single_at = at(one);
    const std::vector<std::string> several = {at(two), at(three)};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.args[0] + (st.args.size() > 1 ? " " + st.args[1] : ""));
        RunResult single = admin({single_at}, st.args);
        RunResult multi = admin(several, st.args);
        EXPECT_EQ(single.status, st.status) << single.err;
        EXPECT_EQ(multi.status, st.status) << multi.out;
        EXPECT_EQ(multi.out, as_host_lines(several[0], single, single_at) +
                                 as_host_lines(several[1], single, single_at));
    }
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    EXPECT_EQ(three.stop(), 0);
}

}  // namespace
