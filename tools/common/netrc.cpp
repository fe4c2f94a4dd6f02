// Reading a netrc file: its tokens, the entries they make and the one for
// a host.
#include "netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qn_tools {
namespace {

constexpr size_t kMaxFile = 1 << 20;

// The file's whole text; false with a message in *error. A missing file
// gives an empty text.
bool read_private(const std::string &path, std::string *text, std::string *error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = "cannot read the netrc file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot read the netrc file " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        close(fd);
        *error =
            "the netrc file " + path + " is readable or writable by group or others (chmod 600 it)";
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < kMaxFile)
        text->append(buf, static_cast<size_t>(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        *error = "cannot read the netrc file " + path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

class tokenizer {
public:
    explicit tokenizer(std::string_view text) : text_(text) {}

    // The next token; false at the end or on a bad quoted token (bad()).
    bool next(std::string *tok)
    {
        for (;;) {
            skip_blanks();
            if (pos_ >= text_.size())
                return false;
            if (text_[pos_] == '#' && at_line_start()) {
                skip_line();
                continue;
            }
            break;
        }
        tok->clear();
        if (text_[pos_] == '"')
            return quoted(tok);
        while (pos_ < text_.size() && !blank(text_[pos_]))
            tok->push_back(text_[pos_++]);
        return true;
    }

    // Skips the rest of the current line and the lines after it up to and
    // with the first empty (or blank) one: the body of a macro.
    void skip_macro()
    {
        skip_line();
        while (pos_ < text_.size()) {
            const size_t start = pos_;
            skip_line();
            std::string_view line = text_.substr(start, pos_ - start);
            if (line.find_first_not_of(" \t\r\n") == std::string_view::npos)
                return;
        }
    }

    bool bad() const { return bad_; }
    // The current line; after a bad quoted token, the line it starts on.
    int line() const { return line_; }

private:
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void skip_blanks()
    {
        while (pos_ < text_.size() && blank(text_[pos_])) {
            if (text_[pos_] == '\n')
                ++line_;
            ++pos_;
        }
    }

    bool at_line_start() const
    {
        for (size_t i = pos_; i > 0; --i) {
            const char c = text_[i - 1];
            if (c == '\n')
                return true;
            if (c != ' ' && c != '\t')
                return false;
        }
        return true;
    }

    void skip_line()
    {
        while (pos_ < text_.size() && text_[pos_] != '\n')
            ++pos_;
        if (pos_ < text_.size()) {
            ++pos_;
            ++line_;
        }
    }

    bool quoted(std::string *tok)
    {
        const int start = line_;
        ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return true;
            if (c == '\n')
                ++line_;
            if (c == '\\' && pos_ < text_.size()) {
                c = text_[pos_++];
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            }
            tok->push_back(c);
        }
        bad_ = true;
        line_ = start;
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
    bool bad_ = false;
};

}  // namespace

std::optional<netrc_entry> netrc_lookup(const std::string &path, std::string_view host,
                                        std::string_view login_or_empty, std::string *error)
{
    error->clear();
    std::string text;
    if (!read_private(path, &text, error))
        return std::nullopt;

    std::optional<netrc_entry> found, fallback;
    std::optional<netrc_entry> current;  // the entry being read
    bool current_default = false;
    // An entry read whole is kept when it matches: the first named one for
    // host, else the first default one.
    auto settle = [&] {
        if (!current)
            return;
        const bool login_ok =
            login_or_empty.empty() || (current->has_login && current->login == login_or_empty);
        if (login_ok) {
            if (current_default && !fallback)
                fallback = current;
            else if (!current_default && !found && current->machine.size() == host.size() &&
                     strncasecmp(current->machine.c_str(), host.data(), host.size()) == 0)
                found = current;
        }
        current.reset();
    };

    tokenizer tokens(text);
    std::string tok, value;
    while (!found && tokens.next(&tok)) {
        if (tok == "machine" || tok == "default") {
            settle();
            current.emplace();
            current_default = tok == "default";
            if (!current_default && !tokens.next(&current->machine)) {
                if (!tokens.bad()) {
                    *error = "the netrc file " + path + " ends after 'machine' on line " +
                             std::to_string(tokens.line());
                    return std::nullopt;
                }
                break;
            }
        } else if (tok == "login" || tok == "password" || tok == "account") {
            if (!tokens.next(&value))
                break;
            if (!current)
                continue;  // outside any entry
            if (tok == "login") {
                current->login = value;
                current->has_login = true;
            } else if (tok == "password") {
                current->password = value;
                current->has_password = true;
            }
        } else if (tok == "macdef") {
            tokens.next(&value);
            tokens.skip_macro();
        }
    }
    if (tokens.bad()) {
        *error = "the netrc file " + path + " has an unterminated quoted token on line " +
                 std::to_string(tokens.line());
        return std::nullopt;
    }
    settle();
    return found ? found : fallback;
}

std::string netrc_default_path()
{
    if (const char *env = std::getenv("NETRC"); env && *env)
        return env;
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && *home ? std::string(home) + "/.netrc" : std::string();
}

}  // namespace qn_tools
