// Configured users: name, password and role, checked in constant time.
#ifndef QN_SERVE_USERS_H
#define QN_SERVE_USERS_H

#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace serve {

enum class Role {
    None,
    ReadOnly,
    Admin
};

class UserStore {
public:
    // Loads the --users files and the --user entries (passwords from the
    // environment). On failure writes a message to standard error (never a
    // password) and returns false.
    bool load(const Config &cfg);

    // Role of the user when name and password match, Role::None otherwise.
    // Every stored entry is compared, so the time taken does not reveal
    // which part was wrong or where the user is in the list.
    Role authenticate(std::string_view name, std::string_view password) const;

    // Role of a known user name (for the capability checker).
    Role role_of(std::string_view name) const;

    size_t size() const { return users_.size(); }

private:
    struct Entry {
        std::string name;
        std::string password;
        Role role;
    };
    bool add(std::string name, std::string password, std::string_view role,
             const std::string &where);
    std::vector<Entry> users_;
};

Role parse_role(std::string_view text);

// Decodes the credentials of an "Authorization: Basic ..." value.
bool decode_basic_auth(std::string_view header_value, std::string *user, std::string *password);

}  // namespace serve

#endif
