// quilan-invoke's command line as curl users write it, against quilan-serve:
// HOST as host:port, IPv6 address or URL, -k for --insecure, -v with the
// credentials masked, the netrc file and the order of credential sources,
// the old --output FORMAT refused, a batch stopped early, and a malformed
// request file placed as xmllint places it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/serve.h"

namespace {

using namespace qn_test;

// Runs the client as a child process and checks its exit status, standard error and standard
// output against two servers, one at its default address and one bound to ::1. Most tests hold a
// table of cases: a loop turns a row into arguments and environment, runs the client and compares
// the outcome. The statuses tell the kinds of failure apart: 1 for a call the server failed or
// refused, 2 for a bad command line or request file, 60 for the certificate, 67 for credentials.
// The servers are started once and shared by the tests, so calls that create something on them
// need names of their own.
const std::string kPasswordEnv = std::string("QUILAN_PASSWORD=") + kAdminPassword;

// env holds NAME=value entries, or a bare NAME as the credentials test passes; with an empty list
// the call gets no password from here.
RunResult invoke(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // These words precede the caller's, so a test writes only its own options, HOST and the call.
    // A test that needs another argv, such as one started through a shell, calls run() itself.
    std::vector<std::string> argv = {invoke_binary(), "-T", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// Both servers live as long as the suite, not a single test. The static members hold them because
// gtest makes a new fixture object for each test.
class InvokeOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Whether the servers came up is not checked here but in SetUp, where a failure is charged
        // to a test.
        v4_ = new Serve();
        v6_ = new Serve({"--bind", "::1"});
    }
    static void TearDownTestSuite()
    {
        // EXPECT rather than ASSERT, so a bad exit of the first server still lets the second be
        // stopped and both be deleted. The stop comes before the delete because the message reads
        // the server's standard error.
        EXPECT_EQ(v4_->stop(), 0) << v4_->stderr_text();
        EXPECT_EQ(v6_->stop(), 0) << v6_->stderr_text();
        delete v4_;
        delete v6_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on to
        // ask a server that did not start for its ports.
        ASSERT_TRUE(v4_->ok()) << v4_->stderr_text();
        ASSERT_TRUE(v6_->ok()) << v6_->stderr_text();
    }
    // Ports are asked of the running server by listener name ("http", "https", "qlp", "qlps"), so
    // the tables hold no fixed port for it.
    static std::string port(const Serve *s, const char *listener)
    {
        return std::to_string(s->port(listener));
    }
    static std::string http4() { return "http://127.0.0.1:" + port(v4_, "http"); }

    // Null until SetUpTestSuite has run. port() and http4() dereference them, so call those from
    // test bodies, not from static initialisers.
    static Serve *v4_, *v6_;
};

Serve *InvokeOptions::v4_ = nullptr;
Serve *InvokeOptions::v6_ = nullptr;

// Each row is one server-version call. The rows with status 2 pin the wording of the refusal, up
// to the point where a port chosen at run time would follow.
TEST_F(InvokeOptions, HostAsHostPortAddressOrUrl)
{
    const std::string h4 = port(v4_, "http"), h6 = port(v6_, "http");
    const std::string q4 = port(v4_, "qlp"), s4 = port(v4_, "https");
    struct Case {
        // HOST must come last: the trace names the row by args.back(), and the call's name is
        // appended right after it.
        std::vector<std::string> args;  // options and HOST
        int status;
        // An empty string is found at position 0 of any text, so "" makes no claim about standard
        // error.
        const char *stderr_has;
    } cases[] = {
        {{"-t", "http", "127.0.0.1:" + h4}, 0, ""},
        {{"http://127.0.0.1:" + h4}, 0, ""},
        {{"HTTP://127.0.0.1:" + h4 + "/"}, 0, ""},
        {{"-t", "http", "-p", h4, "http://127.0.0.1:" + h4}, 0, ""},
        {{"qlp://127.0.0.1:" + q4}, 0, ""},
        {{"-k", "https://127.0.0.1:" + s4}, 0, "warning: --insecure"},
        {{"--insecure", "qlps://127.0.0.1:" + port(v4_, "qlps")}, 0, "warning: --insecure"},
        {{"-t", "http", "[::1]:" + h6}, 0, ""},
        {{"-t", "http", "-p", h6, "[::1]"}, 0, ""},
        {{"-t", "http", "-p", h6, "::1"}, 0, ""},
        {{"http://[::1]:" + h6}, 0, ""},
        {{"-t", "qlp", "-p", port(v6_, "qlp"), "::1"}, 0, ""},
        // Without -k the self-signed certificate is refused.
        {{"https://127.0.0.1:" + s4}, 60, "certificate"},
        {{"-t", "qlp", "http://127.0.0.1:" + h4},
         2,
         "option '--transport qlp' contradicts the URL 'http://127.0.0.1:"},
        {{"-p", "1", "127.0.0.1:" + h4},
         2,
         "option '--port 1' contradicts the port in '127.0.0.1:"},
        {{"-p", "1", "http://127.0.0.1:" + h4}, 2, "contradicts the port"},
        {{"http://127.0.0.1:" + h4 + "/apis/XMLrequest"}, 2, "names the server only"},
        {{"http://127.0.0.1:" + h4 + "?x=1"}, 2, "names the server only"},
        {{"http://admin@127.0.0.1:" + h4}, 2, "holds no user or password"},
        {{"ftp://127.0.0.1"}, 2, "unknown scheme 'ftp'"},
        {{"qlp://127.0.0.1"}, 2, "transports qlp and qlps have no default port"},
        {{"127.0.0.1:0"}, 2, "bad port in '127.0.0.1:0'"},
        {{"127.0.0.1:"}, 2, "bad port in '127.0.0.1:'"},
        {{"http://::1:" + h6}, 2, "put an IPv6 address in [ ]"},
        {{"[::1"}, 2, "bad address in '[::1'"},
        {{":" + h4}, 2, "no host name in ':"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"-u", kAdminUser};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("server-version");
        RunResult r = invoke(args, {kPasswordEnv});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        // Status 60 takes neither branch: for the refused certificate only the status and standard
        // error are checked.
        if (c.status == 0) {
            // The version element shows that the call reached the server and its reply was
            // printed, which status 0 alone would not.
            EXPECT_NE(r.out.find("<version>quilan-serve "), std::string::npos) << r.out;
        } else if (c.status == 2) {
            // A refused command line must leave standard output empty, so a script reading it gets
            // no partial document.
            EXPECT_EQ(r.out, "");
        }
    }
}

// -v: the request line and headers after "> ", the reply's headers after
// "< ", the documents; never the password, in clear or encoded.
TEST_F(InvokeOptions, VerboseShowsTheExchangeWithTheCredentialsMasked)
{
    // Written out, not computed: it must change together with kAdminUser and kAdminPassword, or
    // the search for it below would pass without proving anything.
    const std::string basic = "YWRtaW46czNjcmV0";  // base64 of admin:s3cret
    RunResult h = invoke({"-v", "-u", kAdminUser, http4(), "server-version"}, {kPasswordEnv});
    EXPECT_EQ(h.status, 0) << h.err;
    // The trace goes to standard error only; mixed into standard output it would break the XML
    // document there.
    EXPECT_TRUE(well_formed(h.out)) << h.out;
    // Each text is searched for on its own, so the order of the list is not tested. Where order
    // matters, one text spans two lines, as the status line and the Server header do. "> \n" is
    // the blank line that ends the request's headers.
    for (const std::string &line :
         {"* server-version on 127.0.0.1:" + port(v4_, "http") + " over http as admin\n",
          std::string("> POST /servlets/quilan.servlets.admin.XMLrequest_dorvan HTTP/1.1\n"),
          std::string("> Authorization: Basic *****\n"),
          "> Host: 127.0.0.1:" + port(v4_, "http") + "\n", std::string("> \n"),
          std::string("< HTTP/1.1 200 OK\n< Server: quilan-serve\n"),
          std::string("< Content-Length: "), std::string("::XML DEBUG BEGIN::\n"),
          std::string("<server-version/>")})
        EXPECT_NE(h.err.find(line), std::string::npos) << line << "\n" << h.err;
    // The request body is the document trace's, not the header trace's.
    EXPECT_EQ(h.err.find("> <"), std::string::npos) << h.err;
    EXPECT_EQ(h.err.find(kAdminPassword), std::string::npos) << h.err;
    EXPECT_EQ(h.err.find(basic), std::string::npos) << h.err;

    // Over qlp the user and password travel as two header lines of their own instead of one
    // Authorization header, so the masking is tested separately here.
    RunResult q = invoke(
        {"--verbose", "-u", kAdminUser, "qlp://127.0.0.1:" + port(v4_, "qlp"), "server-version"},
        {kPasswordEnv});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_NE(
        q.err.find("* server-version on 127.0.0.1:" + port(v4_, "qlp") + " over qlp as admin"),
        std::string::npos)
        << q.err;
    // The second text joins the blank line ending the request to the reply's first line, so
    // nothing may be traced between them.
    for (const char *line : {"> BRELIX-D/1.0\n> User: ********\n> Password: ********\n",
                             "> \n< BRELIX-D/1.0 200\n< Content-length: ", "::XML DEBUG BEGIN::"})
        EXPECT_NE(q.err.find(line), std::string::npos) << line << "\n" << q.err;
    EXPECT_EQ(q.err.find(kAdminPassword), std::string::npos) << q.err;

    RunResult load = invoke({"-v", "--repeat", "2", "-u", kAdminUser, http4(), "server-version"},
                            {kPasswordEnv});
    EXPECT_EQ(load.status, 2);
    EXPECT_NE(load.err.find("option '--verbose' applies to a single call"), std::string::npos)
        << load.err;
}

// The old use of --output for the format is refused and names --format;
// a file of such a name is still reachable.
TEST_F(InvokeOptions, OutputNamesAFileAndFormatTheFormat)
{
    const std::string dir = temp_dir() + "/format-words";
    std::filesystem::create_directories(dir);
    for (const char *word : {"xml", "json", "text"}) {
        SCOPED_TRACE(word);
        // Both spellings are tried, "--output=xml" and "--output xml". After -c, sh takes the word
        // behind the script as $0, here dir, and the rest as "$@", so paths need no quoting. exec
        // puts the client in the shell's place, and the status is the client's own.
        for (const std::string &opt : {std::string("--output=") + word, std::string("--output")}) {
            // Run in dir, where a file of that name would land.
            std::vector<std::string> argv = {
                "/bin/sh",  "-c", "cd \"$0\" && exec \"$@\"", dir, invoke_binary(), "-u",
                kAdminUser, opt};
            // The bare spelling needs the word as an argument of its own, right behind the option
            // and before HOST.
            if (opt == "--output")
                argv.push_back(word);
            argv.insert(argv.end(), {http4(), "server-version"});
            RunResult r = run(argv, {kPasswordEnv});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(std::string("give '--format ") + word + "'"), std::string::npos)
                << r.err;
        }
        // Checked after both spellings have run: a refused command must not have created the file
        // either.
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + word));
    }
    // "/./json" names the same file as "/json", which is where it is read back. Given as a path,
    // the word is taken as a file name and not as a format.
    RunResult file = invoke(
        {"-u", kAdminUser, "--output", dir + "/./json", http4(), "server-version"}, {kPasswordEnv});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(well_formed(qn_test::read_file(dir + "/json")));
    RunResult bad = invoke({"--format", "yaml", http4(), "server-version"}, {});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("option '--format' wants xml, json or text, not 'yaml'"),
              std::string::npos)
        << bad.err;
}

// Who makes the call: volume-create passes for admin and is refused for
// reader, so the outcome names the user the credentials came from.
TEST_F(InvokeOptions, CredentialsFromOptionsNetrcEnvironmentInThisOrder)
{
    // Two entries for one host, admin first: without -u the first is used, and "-u reader" picks
    // the second.
    const std::string netrc = write_file(
        "netrc", std::string("machine 127.0.0.1\n  login admin password ") + kAdminPassword +
                     "\nmachine 127.0.0.1 login reader password " + kReaderPassword + "\n");
    // The password is wrong on purpose. If the client uses this entry the call is refused, so the
    // outcome tells whether another source came before it.
    const std::string wrong =
        write_file("netrc-wrong", "machine 127.0.0.1 login admin password x\n");
    const std::string other = write_file("netrc-other", "machine elsewhere login a password b\n");
    const std::string open = write_file("netrc-open", "default login admin password x\n");
    // The mode is set explicitly, so that group and others can read the file whatever the umask
    // is. The refusal must come even though --netrc-optional is given.
    chmod(open.c_str(), 0644);
    const std::string home = temp_dir() + "/home";
    // The directory has to exist before .netrc is written into it.
    std::filesystem::create_directories(home);
    write_file("home/.netrc", std::string("default login admin password ") + kAdminPassword + "\n");
    const std::string good_pw = write_file("pw-good", kAdminPassword);
    const std::string missing = temp_dir() + "/no-such-netrc";
    const std::string admin_pw = kPasswordEnv;
    const std::string reader_pw = std::string("QUILAN_PASSWORD=") + kReaderPassword;
    // kAdmin is status 0. kReader is 1: the user was accepted but may not make this call. kRefused
    // is 67: the credentials themselves failed. kUsage is 2, with nothing on standard output.
    enum Outcome {
        kAdmin,
        kReader,
        kRefused,
        kUsage
    };
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        Outcome outcome;
        const char *stderr_has;
    } cases[] = {
        {"user and password from the netrc file", {"--netrc-file", netrc}, {}, kAdmin, ""},
        {"-u picks the entry with its login",
         {"-u", "reader", "--netrc-file", netrc},
         {},
         kReader,
         ""},
        {"the netrc password before the environment",
         {"--netrc-file", wrong},
         {admin_pw},
         kRefused,
         "errno 13002"},
        {"--password-file before the netrc file",
         {"--netrc-file", wrong, "--password-file", good_pw},
         {},
         kAdmin,
         ""},
        {"--password-env before the netrc file",
         {"--netrc-file", wrong, "--password-env", "MY_PW"},
         {std::string("MY_PW=") + kAdminPassword},
         kAdmin,
         ""},
        {"the netrc login before $QUILAN_USER",
         {"--netrc-file", netrc},
         {"QUILAN_USER=reader"},
         kAdmin,
         ""},
        {"$QUILAN_USER without -u", {}, {"QUILAN_USER=reader", reader_pw}, kReader, ""},
        {"-u before $QUILAN_USER", {"-u", "admin"}, {"QUILAN_USER=reader", admin_pw}, kAdmin, ""},
        {"no user, no credentials", {}, {admin_pw}, kRefused, "errno 13002"},
        {"--netrc reads $NETRC", {"--netrc"}, {"NETRC=" + netrc}, kAdmin, ""},
        {"--netrc reads ~/.netrc", {"--netrc"}, {"HOME=" + home, "NETRC"}, kAdmin, ""},
        {"--netrc without the file",
         {"--netrc"},
         {"NETRC=" + missing},
         kUsage,
         "option '--netrc': there is no netrc file"},
        // A file without the host's entry leaves the other sources.
        {"--netrc without the entry", {"--netrc-file", other}, {}, kRefused, "errno 13002"},
        {"--netrc without an entry for the login",
         {"-u", "nobody", "--netrc-file", netrc},
         {admin_pw},
         kRefused,
         ""},
        {"--netrc-optional without the file",
         {"--netrc-optional", "-u", "admin"},
         {"NETRC=" + missing, admin_pw},
         kAdmin,
         ""},
        {"--netrc-optional without the entry",
         {"--netrc-optional", "--netrc-file", other, "-u", "reader"},
         {reader_pw},
         kReader,
         ""},
        {"a netrc file others may read",
         {"--netrc-optional", "--netrc-file", open},
         {admin_pw},
         kUsage,
         "is readable or writable by group or others"},
    };
    // Numbers the volumes cred0, cred1 and so on, one for each row, so no two rows try to create
    // the same volume on the shared server.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bare names come first and the row's own settings after them, so a setting such as
        // QUILAN_USER=reader is the later entry for its name.
        std::vector<std::string> env = {"QUILAN_PASSWORD", "QUILAN_USER", "NETRC"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {http4(), "volume-create", "volume", "cred" + std::to_string(n++),
                                 "size", "1"});
        RunResult r = invoke(args, env);
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        switch (c.outcome) {
            case kAdmin: EXPECT_EQ(r.status, 0) << r.err; break;
            case kReader:
                EXPECT_EQ(r.status, 1) << r.err;
                // The message names the user, which proves that reader's credentials were used and
                // not merely that some call failed.
                EXPECT_NE(r.err.find("User reader may not call volume-create"), std::string::npos)
                    << r.err;
                break;
            case kRefused: EXPECT_EQ(r.status, 67) << r.err; break;
            case kUsage:
                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_EQ(r.out, "");
                break;
        }
    }
}

// A batch the server stops at a refused call: one line tells how many
// calls it did not run. A failed call it goes on after is no stop.
TEST_F(InvokeOptions, BatchStoppedEarlySaysHowManyCallsWereNotRun)
{
    // The size is not a number, and the server ends the batch at this call.
    const char *refused = "<volume-create><volume>b</volume><size>many</size></volume-create>";
    // The volume does not exist; the server reports the failure and goes on. Both kinds exit 1, so
    // only the "not run" line tells them apart.
    const char *failed =
        "<volume-resize><volume>none</volume><new-size>1</new-size></volume-resize>";
    struct Case {
        const char *name;
        // The calls are put inside one quilan element. With four calls and the second refused, 4 -
        // 2 = 2 were not run; with two and the first refused, 1, and the line says "call". When
        // the last is refused nothing is left and no line is due.
        std::string calls;
        int status;
        const char *line;  // on standard error, or null for none
    } cases[] = {
        {"second of four refused",
         std::string("<volume-list/>") + refused + "<server-version/><volume-list/>", 1,
         "quilan-invoke: 2 calls not run\n"},
        {"first of two refused", std::string(refused) + "<server-version/>", 1,
         "quilan-invoke: 1 call not run\n"},
        {"last refused", std::string("<server-version/>") + refused, 1, nullptr},
        {"a failed call, then the rest", std::string(failed) + "<server-version/>", 1, nullptr},
        {"all passed", "<server-version/><volume-list/>", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name is written again for each row, which works because the client has
        // finished before the next row starts.
        const std::string file = write_file("batch.xml", "<quilan>" + c.calls + "</quilan>");
        RunResult r = invoke({"-u", kAdminUser, "-f", file, http4()}, {kPasswordEnv});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Holds for the stopped batches too: what is printed must still be a complete document.
        EXPECT_TRUE(well_formed(r.out)) << r.out;
        if (c.line) {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        } else {
            // Searches for the words shared by the singular and plural forms, so neither may
            // appear.
            EXPECT_EQ(r.err.find("not run"), std::string::npos) << r.err;
        }
    }
}

// A request file that is not well-formed: FILE:LINE:COLUMN and libxml2's
// message, the line the one xmllint gives; nothing is sent.
TEST_F(InvokeOptions, MalformedRequestFilePlacedAsXmllintPlacesIt)
{
    struct Case {
        const char *name, *text;
        // Starts with the colon that follows the file name. The column is the one after the last
        // character read: in "<volume>&nope;" the tag takes 8 and the entity 6, which gives 15.
        const char *message;
    } cases[] = {
        {"tag mismatch",
         "<quilan>\n  <volume-list/>\n  <volume-create><volume>x</vol></volume-create>\n"
         "</quilan>\n",
         ":3:33: Opening and ending tag mismatch: volume line 3 and vol\n"},
        {"undefined entity", "<volume-list>\n<volume>&nope;</volume></volume-list>\n",
         ":2:15: Entity 'nope' not defined\n"},
        {"cut short", "<volume-list>\n  <volume>",
         ":2:11: Premature end of data in tag volume line 2\n"},
        {"empty", "", ":1:1: Document is empty\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write_file("bad.xml", c.text);
        // HOST is not one of the fixture's servers and no credentials are given: the file has to
        // be rejected before either is needed.
        RunResult r = invoke({"-f", file, "http://127.0.0.1:1"}, {});
        EXPECT_EQ(r.status, 2) << r.err;
        // rfind with position 0 matches only at the start, so this is a prefix test: the message
        // must be the first thing on standard error.
        EXPECT_EQ(r.err.rfind("quilan-invoke: " + file + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        RunResult lint = run({"/usr/bin/xmllint", "--noout", file});
        // The search starts at 1 to skip the leading colon, so ":3:33: Opening..." is cut to ":3".
        // xmllint prints no column there, so only the line is compared.
        const std::string line =
            std::string(c.message).substr(0, std::string(c.message).find(':', 1));
        EXPECT_EQ(lint.err.rfind(file + line + ": parser error : ", 0), 0u) << lint.err;
    }
    // Standard input is "-".
    RunResult piped = run({invoke_binary(), "-f", "-", "http://127.0.0.1:1"}, {}, 10000,
                          write_file("piped.xml", "<a>"));
    EXPECT_EQ(piped.status, 2);
    // "-" stands where the file name would. "<a>" fills columns 1 to 3, so the end of the data is
    // at column 4.
    EXPECT_EQ(piped.err.rfind("quilan-invoke: -:1:4: Premature end of data in tag a line 1\n", 0),
              0u)
        << piped.err;
}

}  // namespace
