// In-memory model of a storage server: volumes with a size and a state,
// each with its snapshots. Every operation takes the model's lock, so the
// API handlers may run on several worker threads at once. A volume costs
// one tree node of about 110 bytes (names up to 15 characters live in it),
// a snapshot about 60.
#ifndef QN_SERVE_STORAGE_MODEL_H
#define QN_SERVE_STORAGE_MODEL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

enum class volume_state {
    online,
    offline
};

struct snapshot_info {
    std::string name;
    int64_t created = 0;  // seconds since the epoch
};

struct volume_info {
    std::string name;
    int64_t size = 0;  // bytes
    volume_state state = volume_state::online;
    std::vector<snapshot_info> snapshots;  // in order of creation
};

enum class model_error {
    none,
    bad_name,   // not a valid volume or snapshot name
    bad_size,   // size out of range
    not_found,  // no such volume
    exists,     // a volume of that name exists
    offline,    // the volume is offline
    already_offline,
    still_online,  // destroy without force on an online volume
    snapshot_exists,
    full,  // too many volumes or snapshots
};

// Error number and reason text of a model error, as the API reports them.
int model_errno(model_error e);
std::string model_reason(model_error e, std::string_view volume);

class storage_model {
public:
    static constexpr int64_t kMinSize = 1;
    static constexpr int64_t kMaxSize = int64_t(1) << 50;  // 1 PiB
    static constexpr size_t kDefaultMaxVolumes = 1000000;
    static constexpr size_t kMaxSnapshots = 255;  // per volume
    static constexpr int64_t kPopulateSize = int64_t(1) << 30;

    explicit storage_model(size_t max_volumes = kDefaultMaxVolumes) : max_volumes_(max_volumes) {}

    // Names: 1 to 64 characters of letters, digits, '_', '-' and '.',
    // starting with a letter or '_'.
    static bool valid_name(std::string_view name);

    model_error create(const std::string &name, int64_t size);
    // All volumes in name order, or only the named one (empty when absent).
    std::vector<volume_info> list(const std::string *only = nullptr) const;
    size_t volume_count() const;
    model_error resize(const std::string &name, int64_t size);
    model_error offline(const std::string &name);
    model_error destroy(const std::string &name, bool force);
    model_error snapshot(const std::string &name, const std::string &snapshot, int64_t now);

    // Adds up to n online volumes of kPopulateSize bytes named vol0000000,
    // vol0000001, ... (more digits past ten million), stopping at the
    // volume limit; the count added. Names that exist are skipped.
    size_t populate(size_t n);

private:
    struct body {
        int64_t size = 0;
        std::vector<snapshot_info> snapshots;  // in order of creation
        volume_state state = volume_state::online;
    };

    mutable std::mutex mu_;
    size_t max_volumes_;
    std::map<std::string, body> volumes_;
};

const char *state_text(volume_state s);

}  // namespace serve

#endif
