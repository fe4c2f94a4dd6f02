// The in-memory storage model: volumes and snapshots, and the model's error
// numbers and reasons.
#include "storage_model.h"
#include "platform/text.h"

#include <cctype>

namespace serve {

namespace {

// Keeps the volumes in one name-ordered map behind a mutex and turns each refusal into a number
// and a text. An operation checks what it can from its arguments alone, then holds the lock from
// the lookup to the change, so no other thread can slip in between. The first failing check
// decides the model_error, and a refused operation changes nothing. The mutex is not recursive, so
// a method that holds it must not call another that locks. One table feeds both model_errno and
// model_reason; none has no row and gives 0 and an empty text.
struct error_info {
    model_error error;
    int number;
    const char *reason;  // %s takes the volume name
};

// Error numbers of the model's own failures.
constexpr error_info kErrors[] = {
    {model_error::bad_name, 13040, "Invalid name: %s"},
    {model_error::bad_size, 13041, "Invalid size for volume %s"},
    {model_error::not_found, 13042, "No such volume: %s"},
    {model_error::exists, 13043, "Volume %s already exists"},
    {model_error::offline, 13044, "Volume %s is offline"},
    {model_error::already_offline, 13045, "Volume %s is already offline"},
    {model_error::still_online, 13046, "Volume %s is online; take it offline first or force"},
    {model_error::snapshot_exists, 13047, "A snapshot of that name exists on volume %s"},
    {model_error::full, 13048, "No room for another volume or snapshot (%s)"},
};

// The name of the i-th of n volumes made by populate: zero-padded to one
// width, so that name order is creation order.
std::string populate_name(size_t i, size_t n)
{
    // Indexes run to n - 1, so seven digits suffice up to n = 10,000,000, whose last name is
    // vol9999999. With n = 10,000,001 the loop runs once and every name gets eight digits.
    size_t width = 7;
    for (size_t top = 10000000; top < n; top *= 10)
        ++width;
    std::string digits = std::to_string(i);
    return "vol" + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

const error_info *info_of(model_error e)
{
    for (const error_info &i : kErrors)
        if (i.error == e)
            return &i;
    return nullptr;
}

}  // namespace

int model_errno(model_error e)
{
    const error_info *i = info_of(e);
    return i ? i->number : 0;
}

std::string model_reason(model_error e, std::string_view volume)
{
    const error_info *i = info_of(e);
    if (i == nullptr)
        return std::string();
    std::string out;
    for (const char *p = i->reason; *p; ++p) {
        // Replaces %s by hand, not through printf, and does not scan the inserted name again: a
        // '%' in a name comes out as it is. Looking at p[1] is fine on the last character, where
        // it is the terminator.
        if (p[0] == '%' && p[1] == 's') {
            // A name past the longest valid one is cut: the reason stays short.
            out.append(volume.substr(0, 64));
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

const char *state_text(volume_state s) { return s == volume_state::online ? "online" : "offline"; }

bool storage_model::valid_name(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // The first character has a narrower set: "9a", "-a" and ".a" are refused, "_a" is valid.
    if (!quilan::detail::text_is_alpha(name[0]) && name[0] != '_')
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are refused before the letter test, so names stay plain ASCII and the
        // limit of 64 counts bytes and characters alike.
        if (u >= 0x80 || !(quilan::detail::text_is_alnum(c) || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

model_error storage_model::create(const std::string &name, int64_t size)
{
    if (!valid_name(name))
        return model_error::bad_name;
    if (size < kMinSize || size > kMaxSize)
        return model_error::bad_size;
    std::lock_guard<std::mutex> lock(mu_);
    // lower_bound finds either the volume itself or the place where it belongs, so the same
    // iterator serves the duplicate test and the insertion.
    auto at = volumes_.lower_bound(name);
    if (at != volumes_.end() && at->first == name)
        return model_error::exists;
    // Comes after the duplicate test: at the limit, an existing name still reports exists, not
    // full.
    if (volumes_.size() >= max_volumes_)
        return model_error::full;
    volumes_.emplace_hint(at, name, body{size, {}, volume_state::online});
    return model_error::none;
}

size_t storage_model::populate(size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    size_t added = 0;
    // n bounds the indexes tried, not the volumes added: with vol0000002 present, populate(5)
    // tries 0 to 4 and returns 4.
    for (size_t i = 0; i < n && volumes_.size() < max_volumes_; ++i) {
        std::string name = populate_name(i, n);
        auto at = volumes_.lower_bound(name);
        if (at != volumes_.end() && at->first == name)
            continue;
        volumes_.emplace_hint(at, std::move(name), body{kPopulateSize, {}, volume_state::online});
        ++added;
    }
    return added;
}

size_t storage_model::volume_count() const
{
    // The count holds only while the lock does; other threads may add or remove volumes before the
    // caller uses it.
    std::lock_guard<std::mutex> lock(mu_);
    return volumes_.size();
}

std::vector<volume_info> storage_model::list(const std::string *only) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<volume_info> out;
    auto add = [&out](const std::string &name, const body &b) {
        // Copies the snapshots too, so the caller can read the result after the lock is gone and
        // while others change the model.
        out.push_back(volume_info{name, b.size, b.state, b.snapshots});
    };
    if (only != nullptr) {
        auto it = volumes_.find(*only);
        if (it != volumes_.end())
            add(it->first, it->second);
        return out;
    }
    out.reserve(volumes_.size());
    for (const auto &kv : volumes_)
        add(kv.first, kv.second);
    return out;
}

model_error storage_model::resize(const std::string &name, int64_t size)
{
    // Tested before the lookup, so a bad size on an unknown volume reports bad_size. The name
    // needs no check: an invalid one is never in the map.
    if (size < kMinSize || size > kMaxSize)
        return model_error::bad_size;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return model_error::not_found;
    if (it->second.state == volume_state::offline)
        return model_error::offline;
    it->second.size = size;
    return model_error::none;
}

model_error storage_model::offline(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return model_error::not_found;
    if (it->second.state == volume_state::offline)
        return model_error::already_offline;
    // No method of the model brings a volume back online, so from here on resize and snapshot
    // refuse it, while destroy works without force.
    it->second.state = volume_state::offline;
    return model_error::none;
}

model_error storage_model::destroy(const std::string &name, bool force)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return model_error::not_found;
    if (it->second.state == volume_state::online && !force)
        return model_error::still_online;
    // The snapshots live inside the map entry and go with it, whether or not force was given.
    volumes_.erase(it);
    return model_error::none;
}

model_error storage_model::snapshot(const std::string &name, const std::string &snap, int64_t now)
{
    if (!valid_name(snap))
        return model_error::bad_name;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return model_error::not_found;
    body &v = it->second;
    if (v.state == volume_state::offline)
        return model_error::offline;
    // Snapshot names are unique within one volume only. The linear search stays short, as
    // kMaxSnapshots limits the list to 255, and a duplicate on a full volume reports
    // snapshot_exists.
    for (const snapshot_info &s : v.snapshots)
        if (s.name == snap)
            return model_error::snapshot_exists;
    if (v.snapshots.size() >= kMaxSnapshots)
        return model_error::full;
    // Appending keeps the list in order of creation, whatever times the callers pass in.
    v.snapshots.push_back({snap, now});
    return model_error::none;
}

}  // namespace serve
