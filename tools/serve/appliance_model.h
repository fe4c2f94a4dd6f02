// In-memory state of the cache appliance behind the admin servlet:
// configuration keys, files, software images and the boot counter. Every
// operation takes the model's lock.
#ifndef QN_SERVE_APPLIANCE_MODEL_H
#define QN_SERVE_APPLIANCE_MODEL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace serve {

// Outcome of an appliance operation: ok, or the reason of the failure.
struct outcome {
    bool ok = true;
    std::string reason;
    static outcome failure(std::string why) { return {false, std::move(why)}; }
};

class appliance_model {
public:
    static constexpr size_t kMaxKeys = 1024;
    static constexpr size_t kMaxFiles = 1024;
    static constexpr size_t kMaxImages = 16;
    static constexpr size_t kMaxNameBytes = 256;
    static constexpr size_t kMaxValueBytes = 64 * 1024;

    appliance_model();

    // Configuration keys.
    bool show(const std::string &key, std::string *value) const;
    outcome set(const std::string &key, const std::string &value);
    outcome clear(const std::string &key);
    // Sets every pair or, when one is refused, none of them.
    outcome configure(const std::vector<std::pair<std::string, std::string>> &pairs);
    // "factory" restores the keys of a new appliance, "empty" removes all.
    outcome initialize(const std::string &option);
    // The whole configuration as a configure command body.
    std::string clone() const;

    // Files, by path.
    outcome copy_file(const std::string &src, const std::string &dst);
    outcome rename_file(const std::string &src, const std::string &dst);
    outcome remove_file(const std::string &src);
    bool read_file(const std::string &src, std::string *content) const;

    // Software images.
    outcome download(const std::string &url);
    outcome commit(const std::string &name);
    std::vector<std::string> images() const;
    outcome remove_image(const std::string &name);

    void reboot();
    uint64_t boots() const;
    int64_t uptime_seconds() const;

private:
    struct image {
        std::string name;
        std::string url;
        bool committed = false;
    };
    static std::map<std::string, std::string> factory_keys();
    outcome check_key(const std::string &key, const std::string &value) const;

    mutable std::mutex mu_;
    std::map<std::string, std::string> keys_;
    std::map<std::string, std::string> files_;
    std::vector<image> images_;
    uint64_t boots_ = 1;
    int64_t boot_time_ = 0;
};

}  // namespace serve

#endif
