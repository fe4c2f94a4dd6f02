#include "storage_model.h"

#include <cctype>

namespace serve {

namespace {

struct ErrorInfo {
    ModelError error;
    int number;
    const char *reason;  // %s takes the volume name
};

// Error numbers of the model's own failures.
constexpr ErrorInfo kErrors[] = {
    {ModelError::BadName, 13040, "Invalid name: %s"},
    {ModelError::BadSize, 13041, "Invalid size for volume %s"},
    {ModelError::NotFound, 13042, "No such volume: %s"},
    {ModelError::Exists, 13043, "Volume %s already exists"},
    {ModelError::Offline, 13044, "Volume %s is offline"},
    {ModelError::AlreadyOffline, 13045, "Volume %s is already offline"},
    {ModelError::StillOnline, 13046, "Volume %s is online; take it offline first or force"},
    {ModelError::SnapshotExists, 13047, "A snapshot of that name exists on volume %s"},
    {ModelError::Full, 13048, "No room for another volume or snapshot (%s)"},
};

// The name of the i-th of n volumes made by populate: zero-padded to one
// width, so that name order is creation order.
std::string populate_name(size_t i, size_t n)
{
    size_t width = 7;
    for (size_t top = 10000000; top < n; top *= 10)
        ++width;
    std::string digits = std::to_string(i);
    return "vol" + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

const ErrorInfo *info_of(ModelError e)
{
    for (const ErrorInfo &i : kErrors)
        if (i.error == e)
            return &i;
    return nullptr;
}

}  // namespace

int model_errno(ModelError e)
{
    const ErrorInfo *i = info_of(e);
    return i ? i->number : 0;
}

std::string model_reason(ModelError e, std::string_view volume)
{
    const ErrorInfo *i = info_of(e);
    if (i == nullptr)
        return std::string();
    std::string out;
    for (const char *p = i->reason; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out.append(volume.substr(0, 64));
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

const char *state_text(VolumeState s) { return s == VolumeState::Online ? "online" : "offline"; }

bool StorageModel::valid_name(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!std::isalpha(first) && first != '_')
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || !(std::isalnum(u) || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

ModelError StorageModel::create(const std::string &name, int64_t size)
{
    if (!valid_name(name))
        return ModelError::BadName;
    if (size < kMinSize || size > kMaxSize)
        return ModelError::BadSize;
    std::lock_guard<std::mutex> lock(mu_);
    auto at = volumes_.lower_bound(name);
    if (at != volumes_.end() && at->first == name)
        return ModelError::Exists;
    if (volumes_.size() >= max_volumes_)
        return ModelError::Full;
    volumes_.emplace_hint(at, name, Body{size, {}, VolumeState::Online});
    return ModelError::None;
}

size_t StorageModel::populate(size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    size_t added = 0;
    for (size_t i = 0; i < n && volumes_.size() < max_volumes_; ++i) {
        std::string name = populate_name(i, n);
        auto at = volumes_.lower_bound(name);
        if (at != volumes_.end() && at->first == name)
            continue;
        volumes_.emplace_hint(at, std::move(name), Body{kPopulateSize, {}, VolumeState::Online});
        ++added;
    }
    return added;
}

std::vector<Volume> StorageModel::list(const std::string *only) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Volume> out;
    auto add = [&out](const std::string &name, const Body &b) {
        out.push_back(Volume{name, b.size, b.state, b.snapshots});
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

ModelError StorageModel::resize(const std::string &name, int64_t size)
{
    if (size < kMinSize || size > kMaxSize)
        return ModelError::BadSize;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return ModelError::NotFound;
    if (it->second.state == VolumeState::Offline)
        return ModelError::Offline;
    it->second.size = size;
    return ModelError::None;
}

ModelError StorageModel::offline(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return ModelError::NotFound;
    if (it->second.state == VolumeState::Offline)
        return ModelError::AlreadyOffline;
    it->second.state = VolumeState::Offline;
    return ModelError::None;
}

ModelError StorageModel::destroy(const std::string &name, bool force)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return ModelError::NotFound;
    if (it->second.state == VolumeState::Online && !force)
        return ModelError::StillOnline;
    volumes_.erase(it);
    return ModelError::None;
}

ModelError StorageModel::snapshot(const std::string &name, const std::string &snap, int64_t now)
{
    if (!valid_name(snap))
        return ModelError::BadName;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(name);
    if (it == volumes_.end())
        return ModelError::NotFound;
    Body &v = it->second;
    if (v.state == VolumeState::Offline)
        return ModelError::Offline;
    for (const Snapshot &s : v.snapshots)
        if (s.name == snap)
            return ModelError::SnapshotExists;
    if (v.snapshots.size() >= kMaxSnapshots)
        return ModelError::Full;
    v.snapshots.push_back({snap, now});
    return ModelError::None;
}

}  // namespace serve
