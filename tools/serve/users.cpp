// quilan-serve's users: the --users files and --user entries, the
// constant-time login check and Basic credentials.
#include "users.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/text.h"

namespace serve {
namespace {

// Compares two texts in time that depends only on the length of the
// expected text.
bool equal_constant_time(std::string_view given, std::string_view expected)
{
    // Compare against a buffer of the expected length either way, so a
    // length mismatch costs the same as a content mismatch.
    std::string padded(expected.size(), '\0');
    // A shorter given text leaves zero bytes at the end of padded, and a longer one is cut:
    // against "abcd", "ab" is compared as "ab" and two zero bytes, "abcde" as "abcd".
    for (size_t i = 0; i < expected.size() && i < given.size(); ++i)
        padded[i] = given[i];
    int same =
        expected.empty() ? 1 : CRYPTO_memcmp(padded.data(), expected.data(), expected.size()) == 0;
    // The length test is what rejects "abcde", whose first four bytes match.
    return same && given.size() == expected.size();
}

// The environment variable for one user's password: letters become upper case, digits stay, and
// other characters turn into underscores. "bob-1" gives QN_SERVE_PASSWORD_BOB_1; "bob.1" gives the
// same name.
std::string env_name_for(std::string_view user)
{
    std::string name = "QN_SERVE_PASSWORD_";
    for (char c : user) {
        unsigned char u = static_cast<unsigned char>(c);
        name += quilan::detail::text_is_alnum(c) ? static_cast<char>(u - (u >= 'a' ? 'a' - 'A' : 0))
                                                 : '_';
    }
    return name;
}

// The six-bit value of a base64 digit, or -1. '=' also yields -1, so the decoder must deal with
// padding before it calls this.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The whole of a users file. Passwords are in it, so a file that group or
// others may read or write is refused.
bool read_private_file(const std::string &file, std::string *text)
{
    // The mode is taken from the open descriptor, not the path, so the file checked is the file
    // read.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "quilan-serve: cannot read users file %s: %s\n", file.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Mode 0600 passes and 0640 is refused; execute bits are not looked at.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        std::fprintf(stderr,
                     "quilan-serve: users file %s may be read or written by group or others "
                     "(mode %04o); refused (chmod go-rw it)\n",
                     file.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(n));
    // close may overwrite errno, so the result of the last read is saved first.
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "quilan-serve: cannot read users file %s: %s\n", file.c_str(),
                     std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

// Matches exactly, case included. none doubles as the answer for an unknown word, which add turns
// into an error.
user_role parse_role(std::string_view text)
{
    if (text == "admin")
        return user_role::admin;
    if (text == "readonly")
        return user_role::read_only;
    return user_role::none;
}

// Both sources of users end here, so a name repeated across files or between a file and --user is
// refused too. where only labels the messages. Entries added before a failure stay in users_.
bool user_store::add(std::string name, std::string password, std::string_view role,
                     const std::string &where)
{
    user_role r = parse_role(role);
    if (r == user_role::none) {
        std::fprintf(stderr, "quilan-serve: %s: unknown role for user %s (admin or readonly)\n",
                     where.c_str(), name.c_str());
        return false;
    }
    for (const entry &e : users_) {
        if (e.name == name) {
            std::fprintf(stderr, "quilan-serve: %s: user %s given twice\n", where.c_str(),
                         name.c_str());
            return false;
        }
    }
    users_.push_back({std::move(name), std::move(password), r});
    return true;
}

// Takes the files first, then the --user entries, and stops at the first error.
bool user_store::load(const config &cfg)
{
    for (const std::string &file : cfg.user_files) {
        std::string text;
        if (!read_private_file(file, &text))
            return false;
        std::istringstream in(text);
        std::string line;
        int lineno = 0;
        while (std::getline(in, line)) {
            ++lineno;
            // getline removes only the newline, so a file with CRLF line ends would otherwise
            // leave '\r' in the role or password.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line[0] == '#')
                continue;
            // user:password:role, where the password may itself hold
            // colons, or user:password for a read-only user.
            size_t first = line.find(':');
            // In "ann:a:b:admin" first is 3 and last is 7, so the password is the 3 characters
            // "a:b" and the role "admin". A password with a colon therefore needs its role written
            // out: "ann:a:b" is read as role "b" and refused.
            size_t last = line.rfind(':');
            std::string where = file + ":" + std::to_string(lineno);
            if (first == std::string::npos || first == 0) {
                std::fprintf(stderr, "quilan-serve: %s: expected user:password[:role]\n",
                             where.c_str());
                return false;
            }
            bool ok = first == last
                          ? add(line.substr(0, first), line.substr(first + 1), "readonly", where)
                          : add(line.substr(0, first), line.substr(first + 1, last - first - 1),
                                std::string_view(line).substr(last + 1), where);
            if (!ok)
                return false;
        }
    }
    for (const user_spec &spec : cfg.users) {
        std::string var = env_name_for(spec.name);
        const char *pw = std::getenv(var.c_str());
        // The shared variable is consulted only when the user's own is unset.
        if (pw == nullptr)
            pw = std::getenv("QN_SERVE_PASSWORD");
        if (pw == nullptr) {
            std::fprintf(stderr,
                         "quilan-serve: no password for user %s: set %s or QN_SERVE_PASSWORD\n",
                         spec.name.c_str(), var.c_str());
            return false;
        }
        if (!add(spec.name, pw, spec.role, "--user"))
            return false;
    }
    return true;
}

// Both comparisons run before their results are combined, and the loop goes on after a match. add
// keeps names unique, so at most one entry can set found.
user_role user_store::authenticate(std::string_view name, std::string_view password) const
{
    user_role found = user_role::none;
    for (const entry &e : users_) {
        bool name_ok = equal_constant_time(name, e.name);
        bool pass_ok = equal_constant_time(password, e.password);
        if (name_ok && pass_ok)
            found = e.role;
    }
    return found;
}

// Checks no password and stops at the first match, unlike authenticate.
user_role user_store::role_of(std::string_view name) const
{
    for (const entry &e : users_)
        if (e.name == name)
            return e.role;
    return user_role::none;
}

// Accepts the scheme in either case, then blanks, then base64 of user:password. The outputs are
// written only on success.
bool decode_basic_auth(std::string_view value, std::string *user, std::string *password)
{
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    constexpr std::string_view kScheme = "basic";
    if (value.size() - i < kScheme.size())
        return false;
    for (size_t k = 0; k < kScheme.size(); ++k)
        if (quilan::detail::text_fold(static_cast<unsigned char>(value[i + k])) != kScheme[k])
            return false;
    i += kScheme.size();
    // A blank must follow the scheme, so "Basicabc" is refused.
    if (i >= value.size() || (value[i] != ' ' && value[i] != '\t'))
        return false;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    size_t end = value.size();
    while (end > i && (value[end - 1] == ' ' || value[end - 1] == '\t'))
        --end;

    std::string decoded;
    // bits collects six bits per digit and nbits counts those not yet output. For "YTpi" nbits
    // goes 6, 12, 10, 8 as digits arrive, and each time it reaches 8 a byte is taken off the top,
    // giving "a:b". Bits left over at the end are dropped.
    unsigned bits = 0;
    int nbits = 0;
    size_t padding = 0;
    for (size_t k = i; k < end; ++k) {
        char c = value[k];
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = base64_value(c);
        // Once a '=' has been seen, further digits are an error: padding may only stand at the
        // end.
        if (v < 0 || padding > 0)
            return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            decoded += static_cast<char>((bits >> nbits) & 0xFF);
        }
    }
    if (padding > 2)
        return false;
    // The first colon separates the two, so a password may contain colons: "a:b:c" is user "a"
    // with password "b:c". An absent colon is an error, an empty part is not.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

}  // namespace serve
