// quilan-invoke's output as scripts read it: the jq and grep/awk recipes of
// its manual page on volume lists of no, one and three volumes from
// quilan-serve, JSON on one line or indented, and -o FILE, which only a
// complete result from the server replaces (not a refused connection, not
// a run interrupted mid-reply).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/terminal.h"
#include "support/serve.h"
#include "support/peer.h"

namespace {

using namespace qn_test;

const std::string kPasswordEnv = std::string("QUILAN_PASSWORD=") + kAdminPassword;

RunResult invoke(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {invoke_binary(), "-u", kAdminUser, "-T", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {kPasswordEnv});
}

// What the shell command writes for input on its standard input (exit
// status 1 is grep's "no line matched").
std::string shell(const std::string &command, const std::string &input)
{
    RunResult r = run({"/bin/sh", "-c", command}, {}, 10000, write_file("recipe-in", input));
    return r.status == 0 || r.status == 1 ? r.out
                                          : "exit " + std::to_string(r.status) + ": " + r.err;
}

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The recipes of quilan-invoke(1), each as the manual page shows it after
// the pipe (line breaks and all), checked on the replies to volume-list
// after 0, 1 and 3 volume-create calls.
TEST(InvokeOutput, ManualPageRecipesReadListsOfAnyLength)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = "http://127.0.0.1:" + std::to_string(s.port("http"));
    const char *const kNames = "jq -r '.results.volumes[0][\"volume-info\"][]?.name[0][\"#text\"]'";
    const char *const kCount = "jq '.results.volumes[0][\"volume-info\"] | length'";
    const char *const kFirstSize =
        "jq -r '.results.volumes[0][\"volume-info\"][0].size[0][\"#text\"] // empty'";
    const char *const kTextNames =
        "grep -E '^volumes\\[0\\]/volume-info\\[[0-9]+\\]/name\\[0\\]=' |\n"
        "    cut -d= -f2-";
    const char *const kTextCount =
        "grep -cE '^volumes\\[0\\]/volume-info\\[[0-9]+\\]/name\\[0\\]='";
    const char *const kTextFirstSize = "awk -F= '$1 == \"volumes[0]/volume-info[0]/size[0]\" {\n"
                                       "        print substr($0, length($1) + 2) }'";
    struct Step {
        std::vector<std::string> create;  // volumes created before the list
        const char *names, *count, *first_size;
    } steps[] = {
        {{}, "", "0\n", ""},
        {{"v1:1024"}, "v1\n", "1\n", "1024\n"},
        {{"v2:20", "v3:30"}, "v1\nv2\nv3\n", "3\n", "1024\n"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.count);
        for (const std::string &v : st.create) {
            const size_t colon = v.rfind(':');
            ASSERT_EQ(invoke({http, "volume-create", "volume", v.substr(0, colon), "size",
                              v.substr(colon + 1)})
                          .status,
                      0);
        }
        RunResult json = invoke({"--format", "json", http, "volume-list"});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << "one line when piped";
        EXPECT_EQ(shell(kNames, json.out), st.names) << json.out;
        EXPECT_EQ(shell(kCount, json.out), st.count) << json.out;
        EXPECT_EQ(shell(kFirstSize, json.out), st.first_size) << json.out;

        RunResult text = invoke({"--format", "text", http, "volume-list"});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(shell(kTextNames, text.out), st.names) << text.out;
        EXPECT_EQ(shell(kTextCount, text.out), st.count) << text.out;
        EXPECT_EQ(shell(kTextFirstSize, text.out), st.first_size) << text.out;

        // --pretty indents the same document.
        RunResult pretty = invoke({"--format", "json", "--pretty", http, "volume-list"});
        ASSERT_EQ(pretty.status, 0) << pretty.err;
        EXPECT_NE(pretty.out.find("\n  \"results\": {\n    \"@status\": \"passed\""),
                  std::string::npos)
            << pretty.out;
        EXPECT_EQ(shell("jq -c .", pretty.out), shell("jq -c .", json.out));
    }
    EXPECT_EQ(s.stop(), 0);
}

// Load mode's summary as one JSON object with --format json; text, which
// describes a result, is refused there.
TEST(InvokeOutput, LoadSummaryAsJson)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = "http://127.0.0.1:" + std::to_string(s.port("http"));
    RunResult json =
        invoke({"--format", "json", "--repeat", "6", "--concurrency", "2", http, "server-version"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(shell("jq -c '[.calls, .failed, .threads]'", json.out), "[6,0,2]\n") << json.out;
    EXPECT_EQ(shell("jq '.latency_us.max >= .latency_us.p50 and .calls_per_second > 0'", json.out),
              "true\n")
        << json.out;
    RunResult text = invoke({"--format", "text", "--repeat", "2", http, "server-version"});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(s.stop(), 0);
}

// JSON to a terminal is indented, as --pretty makes it elsewhere.
TEST(InvokeOutput, JsonOnATerminalIsIndented)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const qn_test::exec_plan plan({invoke_binary(), "-u", kAdminUser, "--format", "json",
                                   "http://127.0.0.1:" + std::to_string(s.port("http")),
                                   "server-version"},
                                  {kPasswordEnv});
    const qn_test::terminal_child t = qn_test::start_on_terminal(plan);
    ASSERT_GE(t.pid, 0);
    const pid_t pid = t.pid;
    const int master = t.master;
    std::string shown;
    const int64_t deadline = now_ms() + 10000;
    char buf[512];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int64_t left = deadline - now_ms();
        const ssize_t n =
            left > 0 && poll(&p, 1, static_cast<int>(left)) > 0 ? read(master, buf, sizeof buf) : 0;
        if (n <= 0)
            break;  // the child is gone (EIO), or the time is up
        shown.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The terminal shows line feeds as CR LF.
    EXPECT_NE(shown.find("{\r\n  \"results\": {\r\n    \"@status\": \"passed\",\r\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(s.stop(), 0);
}

// Every element is an object and every child name an array, whatever the
// count: a leaf with attributes gets "#text" too, and so does the root
// of a reply without children.
TEST(InvokeOutput, EveryElementAnObjectEveryNameAnArray)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = "http://127.0.0.1:" + std::to_string(s.port("http"));
    // In order: the list of an empty server first.
    struct Case {
        const char *format;
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {"json",
         {"volume-list"},
         "{\"results\":{\"@status\":\"passed\",\"volumes\":[{\"#text\":\"\"}],\"records\":[{\"#"
         "text\":\"0\"}]}}\n"},
        {"text", {"volume-list"}, "@status=passed\nvolumes[0]=\nrecords[0]=0\n"},
        {"json",
         {"volume-create", "volume", "a", "size", "1"},
         "{\"results\":{\"@status\":\"passed\",\"#text\":\"\"}}\n"},
        {"text", {"volume-create", "volume", "b", "size", "1"}, "@status=passed\n#text=\n"},
        {"json",
         {"volume-list", "volume", "a"},
         "{\"results\":{\"@status\":\"passed\",\"volumes\":[{\"volume-info\":[{\"name\":[{\"#"
         "text\":\"a\"}],\"size\":[{\"#text\":\"1\"}],\"state\":[{\"#text\":\"online\"}],"
         "\"snapshots\":[{\"#text\":\"\"}]}]}],\"records\":[{\"#text\":\"1\"}]}}\n"},
        {"text",
         {"volume-list", "volume", "a"},
         "@status=passed\nvolumes[0]/volume-info[0]/name[0]=a\n"
         "volumes[0]/volume-info[0]/size[0]=1\nvolumes[0]/volume-info[0]/state[0]=online\n"
         "volumes[0]/volume-info[0]/snapshots[0]=\nrecords[0]=1\n"},
        {"json",
         {"volume-resize", "volume", "none", "new-size", "2"},
         "{\"results\":{\"@status\":\"failed\",\"@errno\":\"13042\",\"@reason\":\"No such "
         "volume: none\",\"#text\":\"\"}}\n"},
        {"text",
         {"volume-resize", "volume", "none", "new-size", "2"},
         "@status=failed\n@errno=13042\n@reason=No such volume: none\n#text=\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + ": " + c.args[0] + " " + c.args.back());
        std::vector<std::string> args = {std::string("--format=") + c.format, http};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = invoke(args);
        // Attributes come in the order of the tree's table: compared without it.
        if (std::string(c.format) == "json")
            EXPECT_EQ(shell("jq -cS .", r.out), shell("jq -cS .", c.want)) << r.out;
        else
            EXPECT_EQ(shell("sort", r.out), shell("sort", c.want)) << r.out;
    }
    EXPECT_EQ(s.stop(), 0);
}

class InvokeOutputFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ =
            temp_dir() + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
        file_ = dir_ + "/result.xml";
        std::ofstream(file_) << "old result\n";
    }
    // The file holds the old result and nothing else is in its directory.
    void expect_untouched()
    {
        EXPECT_EQ(qn_test::read_file(file_), "old result\n");
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"result.xml"});
    }
    std::string dir_, file_;
};

TEST_F(InvokeOutputFile, RefusedConnectionLeavesTheFile)
{
    const std::string dead = std::to_string(qn_test::closed_port());
    RunResult r = invoke({"-o", file_, "http://127.0.0.1:" + dead, "server-version"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "");
    expect_untouched();
}

// A complete result replaces the file, a failed result of the server too
// (it is the answer), with the mode of a new file; a link is written
// through.
TEST_F(InvokeOutputFile, AResultOfTheServerReplacesTheFile)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = "http://127.0.0.1:" + std::to_string(s.port("http"));
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    const mode_t mask = umask(022);
    RunResult ok = invoke({"-o", file_, http, "server-version"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_NE(qn_test::read_file(file_).find("<version>quilan-serve "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"result.xml"});

    RunResult failed = invoke({"--output", file_, "--format", "text", http, "volume-resize",
                               "volume", "none", "new-size", "1"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(qn_test::read_file(file_).find("@reason=No such volume: none\n"), std::string::npos);

    const std::string link = dir_ + "/link.xml";
    std::filesystem::create_symlink(file_, link);
    RunResult via_link = invoke({"--output-file", link, "--format", "json", http, "volume-list"});
    EXPECT_EQ(via_link.status, 0) << via_link.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(qn_test::read_file(file_).rfind("{\"results\":", 0), 0u) << qn_test::read_file(file_);
    umask(mask);
    EXPECT_EQ(s.stop(), 0);
}

// A signal while the reply is coming: the process ends by the signal and
// the file keeps its old result; the temporary file is gone.
TEST_F(InvokeOutputFile, SignalMidReplyLeavesTheFile)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        qn_test::Event partial_sent;
        qn_test::PeerOptions po;
        po.timeout_ms = 10000;
        qn_test::Peer slow(
            [&](qn_test::Conn &c) {
                c.read_request();
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<?xml version='1.0'?>"
                       "<quilan><results status='passed'><volumes>");
                partial_sent.set();
                c.read_to_eof();  // until the client is gone
            },
            po);
        const qn_test::exec_plan plan({invoke_binary(), "-u", kAdminUser, "-o", file_,
                                       "http://127.0.0.1:" + std::to_string(slow.port()),
                                       "volume-list"},
                                      {kPasswordEnv});
        const pid_t parent = getpid();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            qn_test::end_with_parent(parent);
            qn_test::exec_program(plan);
        }
        ASSERT_TRUE(partial_sent.wait(10000));
        // The temporary file is there while the reply comes.
        EXPECT_EQ(entries(dir_).size(), 2u);
        kill(pid, sig);
        int status = 0;
        const int64_t deadline = now_ms() + 5000;
        bool ended = false;
        while (!(ended = qn_test::has_ended(pid, &status)) && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        expect_untouched();
        EXPECT_TRUE(slow.wait_done(10000));
    }
}

}  // namespace
