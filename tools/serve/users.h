// Configured users: name, password and role, checked in constant time.
#ifndef QN_SERVE_USERS_H
#define QN_SERVE_USERS_H

#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace serve {

enum class user_role {
    none,
    read_only,
    admin
};

class user_store {
public:
    // Loads the --users files and the --user entries (passwords from the
    // environment). On failure writes a message to standard error (never a
    // password) and returns false.
    bool load(const config &cfg);

    // Role of the user when name and password match, user_role::none otherwise.
    // Every stored entry is compared, so the time taken does not reveal
    // which part was wrong or where the user is in the list.
    user_role authenticate(std::string_view name, std::string_view password) const;

    // Role of a known user name (for the capability checker).
    user_role role_of(std::string_view name) const;

    size_t size() const { return users_.size(); }

private:
    struct entry {
        std::string name;
        std::string password;
        user_role role;
    };
    bool add(std::string name, std::string password, std::string_view role,
             const std::string &where);
    std::vector<entry> users_;
};

user_role parse_role(std::string_view text);

// Decodes the credentials of an "Authorization: Basic ..." value.
bool decode_basic_auth(std::string_view header_value, std::string *user, std::string *password);

}  // namespace serve

#endif
