// The in-memory cache appliance: configuration keys, files, software images
// and the boot counter.
#include "appliance_model.h"

#include <ctime>

#include "../common/xml_text.h"

namespace serve {

namespace {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool valid_path(const std::string &p)
{
    return !p.empty() && p.size() <= appliance_model::kMaxNameBytes;
}

}  // namespace

appliance_model::appliance_model() : keys_(factory_keys()), boot_time_(now_seconds())
{
    files_["/etc/motd"] = "quilan-serve cache appliance\n";
    files_["/var/log/messages"] = "boot: appliance started\n";
    images_.push_back({"VIRNO-1.0.0.img", "http://images.example/VIRNO-1.0.0.img", true});
}

std::map<std::string, std::string> appliance_model::factory_keys()
{
    return {
        {"system.hostname", "quilan-cache"},
        {"cache.size_mb", "1024"},
        {"streaming.max_sessions", "500"},
        {"streaming.enabled", "true"},
    };
}

outcome appliance_model::check_key(const std::string &key, const std::string &value) const
{
    if (key.empty() || key.size() > kMaxNameBytes)
        return outcome::failure("Invalid key name");
    if (value.size() > kMaxValueBytes)
        return outcome::failure("Value too long for key " + key);
    return {};
}

bool appliance_model::show(const std::string &key, std::string *value) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end())
        return false;
    *value = it->second;
    return true;
}

outcome appliance_model::set(const std::string &key, const std::string &value)
{
    outcome o = check_key(key, value);
    if (!o.ok)
        return o;
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.count(key) == 0 && keys_.size() >= kMaxKeys)
        return outcome::failure("Too many configuration keys");
    keys_[key] = value;
    return {};
}

outcome appliance_model::clear(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.erase(key) == 0)
        return outcome::failure("No such key: " + key);
    return {};
}

outcome appliance_model::configure(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    for (const auto &p : pairs) {
        outcome o = check_key(p.first, p.second);
        if (!o.ok)
            return o;
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_t added = 0;
    for (const auto &p : pairs)
        if (keys_.count(p.first) == 0)
            ++added;
    if (keys_.size() + added > kMaxKeys)
        return outcome::failure("Too many configuration keys");
    for (const auto &p : pairs)
        keys_[p.first] = p.second;
    return {};
}

outcome appliance_model::initialize(const std::string &option)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (option == "factory")
        keys_ = factory_keys();
    else if (option == "empty")
        keys_.clear();
    else
        return outcome::failure("Unknown initialize option: " + option);
    return {};
}

std::string appliance_model::clone() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = "<configure>";
    for (const auto &kv : keys_) {
        out += "<key name='";
        qn_tools::xml_escape_append(out, kv.first);
        out += "'>";
        qn_tools::xml_escape_append(out, kv.second);
        out += "</key>";
    }
    out += "</configure>";
    return out;
}

outcome appliance_model::copy_file(const std::string &src, const std::string &dst)
{
    if (!valid_path(dst))
        return outcome::failure("Invalid destination path");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end())
        return outcome::failure("No such file: " + src);
    if (files_.count(dst) == 0 && files_.size() >= kMaxFiles)
        return outcome::failure("Too many files");
    std::string content = it->second;
    files_[dst] = std::move(content);
    return {};
}

outcome appliance_model::rename_file(const std::string &src, const std::string &dst)
{
    if (!valid_path(dst))
        return outcome::failure("Invalid destination path");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end())
        return outcome::failure("No such file: " + src);
    if (src == dst)
        return {};
    std::string content = std::move(it->second);
    files_.erase(it);
    files_[dst] = std::move(content);
    return {};
}

outcome appliance_model::remove_file(const std::string &src)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.erase(src) == 0)
        return outcome::failure("No such file: " + src);
    return {};
}

bool appliance_model::read_file(const std::string &src, std::string *content) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end())
        return false;
    *content = it->second;
    return true;
}

// Images are recorded, never fetched: the name is the URL's last path
// segment.
outcome appliance_model::download(const std::string &url)
{
    size_t scheme = url.find("://");
    std::string proto = scheme == std::string::npos ? "" : url.substr(0, scheme);
    if (proto != "http" && proto != "https" && proto != "ftp")
        return outcome::failure("Unsupported image URL: " + url);
    size_t slash = url.rfind('/');
    std::string name = url.substr(slash + 1);
    if (slash < scheme + 3 || name.empty() || name.size() > kMaxNameBytes)
        return outcome::failure("No image name in URL: " + url);
    std::lock_guard<std::mutex> lock(mu_);
    for (const image &i : images_)
        if (i.name == name)
            return outcome::failure("Image exists: " + name);
    if (images_.size() >= kMaxImages)
        return outcome::failure("Too many images");
    images_.push_back({name, url, false});
    return {};
}

outcome appliance_model::commit(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    image *found = nullptr;
    for (image &i : images_)
        if (i.name == name)
            found = &i;
    if (found == nullptr)
        return outcome::failure("No such image: " + name);
    for (image &i : images_)
        i.committed = false;
    found->committed = true;
    return {};
}

std::vector<std::string> appliance_model::images() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const image &i : images_)
        out.push_back(i.name);
    return out;
}

outcome appliance_model::remove_image(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = images_.begin(); it != images_.end(); ++it) {
        if (it->name != name)
            continue;
        if (it->committed)
            return outcome::failure("Image is committed: " + name);
        images_.erase(it);
        return {};
    }
    return outcome::failure("No such image: " + name);
}

void appliance_model::reboot()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++boots_;
    boot_time_ = now_seconds();
}

uint64_t appliance_model::boots() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return boots_;
}

int64_t appliance_model::uptime_seconds() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return now_seconds() - boot_time_;
}

}  // namespace serve
