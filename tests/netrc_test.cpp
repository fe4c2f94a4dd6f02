// The netrc reader of the tools: entries across lines and several on a
// line, the first matching machine, the default entry, macros, quoted
// tokens, comments, a login asked for, and the files it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "netrc.h"
#include "support/child.h"

namespace {

// Writes small credential files and looks a host up in them, with the file path, host name and
// optional login passed to the reader. The lookup test compares the returned entry with a table
// and expects the error text to come back empty, found or not. The refusal test varies the file's
// mode or syntax and expects no entry and an error that names the file. The last test changes
// NETRC and HOME of the whole process to check the default path, so it keeps copies of the old
// values.
struct Case {
    const char *name;
    const char *text;
    const char *host, *login;
    bool found;
    const char *want_login, *want_password;
};

TEST(Netrc, LooksUpTheEntryOfAHost)
{
    // In the macro rows the body of a macdef runs up to the first empty line. So "machine b" is
    // swallowed as macro text, and the "password pa" after the empty line still belongs to machine
    // a.
    const Case cases[] = {
        {"one line", "machine filer1 login ops password pw1\n", "filer1", "", true, "ops", "pw1"},
        {"across lines", "machine filer1\n  login ops\n\n  password pw1\n", "filer1", "", true,
         "ops", "pw1"},
        {"several on a line", "machine a login la password pa machine b login lb password pb", "b",
         "", true, "lb", "pb"},
        {"first match wins",
         "machine b login first password p1\nmachine b login second password p2\n", "b", "", true,
         "first", "p1"},
        {"host without regard to case", "machine FILER1 login ops password pw\n", "filer1", "",
         true, "ops", "pw"},
        {"no entry", "machine a login la password pa\n", "b", "", false, "", ""},
        {"default after the named ones",
         "machine a login la password pa\ndefault login anon password guest\n", "z", "", true,
         "anon", "guest"},
        {"a named entry before the default",
         "default login anon password guest\nmachine a login la password pa\n", "a", "", true, "la",
         "pa"},
        {"the login asked for", "machine a login x password px\nmachine a login y password py\n",
         "a", "y", true, "y", "py"},
        {"no entry with the login asked for", "machine a login x password px\n", "a", "y", false,
         "", ""},
        {"an entry without login does not serve a login",
         "machine a password px\ndefault login y password dy\n", "a", "y", true, "y", "dy"},
        {"macdef skipped to the empty line",
         "machine a login la macdef init\nmachine b login evil password bad\n\npassword pa\n", "a",
         "", true, "la", "pa"},
        {"macdef hides the entries in it",
         "macdef m\nmachine b login evil password bad\n\nmachine c login lc password pc\n", "b", "",
         false, "", ""},
        {"quoted tokens", "machine a login \"o p s\" password \"a \\\"q\\\" \\\\ b\"\n", "a", "",
         true, "o p s", "a \"q\" \\ b"},
        {"comment line", "# machine a login bad password bad\nmachine a login ok password ok\n",
         "a", "", true, "ok", "ok"},
        {"a hash inside a value is no comment", "machine a login ops password pa#ss\n", "a", "",
         true, "ops", "pa#ss"},
        {"account skipped", "machine a account acct login ops password pw\n", "a", "", true, "ops",
         "pw"},
        {"login only", "machine a login ops\n", "a", "", true, "ops", ""},
        {"empty file", "", "a", "", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = qn_test::write_file("netrc", c.text);
        // Starting with a text shows that the lookup itself clears the error, also when it finds
        // no entry.
        std::string error = "stale";
        auto e = qn_tools::netrc_lookup(path, c.host, c.login, &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(e.has_value(), c.found);
        // Rows that expect no entry end here, since reading the fields of an empty optional is
        // undefined.
        if (!e)
            continue;
        EXPECT_EQ(e->login, c.want_login);
        // An empty want_password means that the entry has no password at all: "machine a login
        // ops" gives has_password false and an empty password.
        EXPECT_EQ(e->has_password, *c.want_password != '\0');
        EXPECT_EQ(e->password, c.want_password);
    }
}

TEST(Netrc, RefusesFilesItCannotTrust)
{
    // The text is valid, so in the rows that use it only the file mode can cause the refusal.
    const std::string good = "machine a login ops password pw\n";
    struct Bad {
        const char *name;
        std::string text;
        mode_t mode;
        const char *error_has;
    } cases[] = {
        {"group-readable", good, 0640, "readable or writable by group or others"},
        {"others-writable", good, 0602, "readable or writable by group or others"},
        {"unterminated quote", "machine a login \"ops\npassword pw\n", 0600,
         "unterminated quoted token on line 1"},
        {"machine without a name", "login x\nmachine", 0600, "ends after 'machine' on line 2"},
        {"unreadable", good, 0200, "cannot read the netrc file"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = qn_test::write_file("netrc-bad", c.text);
        // The mode is set after writing because chmod, unlike file creation, is not reduced by the
        // umask.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (geteuid() == 0 && !(c.mode & S_IRUSR))
            continue;  // root reads any file
        std::string error;
        EXPECT_FALSE(qn_tools::netrc_lookup(path, "a", "", &error).has_value());
        EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // The next row writes under the same name, so the owner gets read and write permission
        // back first.
        chmod(path.c_str(), 0600);
    }
    // A missing file is an empty one: nothing found, no error.
    std::string error = "stale";
    EXPECT_FALSE(
        qn_tools::netrc_lookup(qn_test::temp_dir() + "/no-netrc", "a", "", &error).has_value());
    EXPECT_EQ(error, "");
}

TEST(Netrc, DefaultPathFromTheEnvironment)
{
    const char *netrc = std::getenv("NETRC");
    // The value is copied because a later setenv or unsetenv may invalidate the pointer that
    // getenv returned.
    const std::string saved_netrc = netrc ? netrc : "";
    const char *home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("NETRC", "/somewhere/credentials", 1);
    setenv("HOME", "/home/ops", 1);
    EXPECT_EQ(qn_tools::netrc_default_path(), "/somewhere/credentials");
    // An empty NETRC counts like an unset one, and the path falls back to .netrc in HOME.
    setenv("NETRC", "", 1);
    EXPECT_EQ(qn_tools::netrc_default_path(), "/home/ops/.netrc");
    unsetenv("NETRC");
    EXPECT_EQ(qn_tools::netrc_default_path(), "/home/ops/.netrc");
    // The pointer serves only as a flag here; the text comes from the copy.
    if (netrc)
        setenv("NETRC", saved_netrc.c_str(), 1);
    if (home)
        setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
