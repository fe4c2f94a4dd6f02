#include "appliance_model.h"

#include <ctime>

#include "../common/xml_text.h"

namespace serve {

namespace {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool valid_path(const std::string &p)
{
    return !p.empty() && p.size() <= ApplianceModel::kMaxNameBytes;
}

}  // namespace

ApplianceModel::ApplianceModel() : keys_(factory_keys()), boot_time_(now_seconds())
{
    files_["/etc/motd"] = "quilan-serve cache appliance\n";
    files_["/var/log/messages"] = "boot: appliance started\n";
    images_.push_back({"VIRNO-1.0.0.img", "http://images.example/VIRNO-1.0.0.img", true});
}

std::map<std::string, std::string> ApplianceModel::factory_keys()
{
    return {
        {"system.hostname", "quilan-cache"},
        {"cache.size_mb", "1024"},
        {"streaming.max_sessions", "500"},
        {"streaming.enabled", "true"},
    };
}

Outcome ApplianceModel::check_key(const std::string &key, const std::string &value) const
{
    if (key.empty() || key.size() > kMaxNameBytes)
        return Outcome::failure("Invalid key name");
    if (value.size() > kMaxValueBytes)
        return Outcome::failure("Value too long for key " + key);
    return {};
}

bool ApplianceModel::show(const std::string &key, std::string *value) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end())
        return false;
    *value = it->second;
    return true;
}

Outcome ApplianceModel::set(const std::string &key, const std::string &value)
{
    Outcome o = check_key(key, value);
    if (!o.ok)
        return o;
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.count(key) == 0 && keys_.size() >= kMaxKeys)
        return Outcome::failure("Too many configuration keys");
    keys_[key] = value;
    return {};
}

Outcome ApplianceModel::clear(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.erase(key) == 0)
        return Outcome::failure("No such key: " + key);
    return {};
}

Outcome ApplianceModel::configure(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    for (const auto &p : pairs) {
        Outcome o = check_key(p.first, p.second);
        if (!o.ok)
            return o;
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_t added = 0;
    for (const auto &p : pairs)
        if (keys_.count(p.first) == 0)
            ++added;
    if (keys_.size() + added > kMaxKeys)
        return Outcome::failure("Too many configuration keys");
    for (const auto &p : pairs)
        keys_[p.first] = p.second;
    return {};
}

Outcome ApplianceModel::initialize(const std::string &option)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (option == "factory")
        keys_ = factory_keys();
    else if (option == "empty")
        keys_.clear();
    else
        return Outcome::failure("Unknown initialize option: " + option);
    return {};
}

std::string ApplianceModel::clone() const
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

Outcome ApplianceModel::copy_file(const std::string &src, const std::string &dst)
{
    if (!valid_path(dst))
        return Outcome::failure("Invalid destination path");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end())
        return Outcome::failure("No such file: " + src);
    if (files_.count(dst) == 0 && files_.size() >= kMaxFiles)
        return Outcome::failure("Too many files");
    std::string content = it->second;
    files_[dst] = std::move(content);
    return {};
}

Outcome ApplianceModel::rename_file(const std::string &src, const std::string &dst)
{
    if (!valid_path(dst))
        return Outcome::failure("Invalid destination path");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(src);
    if (it == files_.end())
        return Outcome::failure("No such file: " + src);
    if (src == dst)
        return {};
    std::string content = std::move(it->second);
    files_.erase(it);
    files_[dst] = std::move(content);
    return {};
}

Outcome ApplianceModel::remove_file(const std::string &src)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.erase(src) == 0)
        return Outcome::failure("No such file: " + src);
    return {};
}

bool ApplianceModel::read_file(const std::string &src, std::string *content) const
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
Outcome ApplianceModel::download(const std::string &url)
{
    size_t scheme = url.find("://");
    std::string proto = scheme == std::string::npos ? "" : url.substr(0, scheme);
    if (proto != "http" && proto != "https" && proto != "ftp")
        return Outcome::failure("Unsupported image URL: " + url);
    size_t slash = url.rfind('/');
    std::string name = url.substr(slash + 1);
    if (slash < scheme + 3 || name.empty() || name.size() > kMaxNameBytes)
        return Outcome::failure("No image name in URL: " + url);
    std::lock_guard<std::mutex> lock(mu_);
    for (const Image &i : images_)
        if (i.name == name)
            return Outcome::failure("Image exists: " + name);
    if (images_.size() >= kMaxImages)
        return Outcome::failure("Too many images");
    images_.push_back({name, url, false});
    return {};
}

Outcome ApplianceModel::commit(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    Image *found = nullptr;
    for (Image &i : images_)
        if (i.name == name)
            found = &i;
    if (found == nullptr)
        return Outcome::failure("No such image: " + name);
    for (Image &i : images_)
        i.committed = false;
    found->committed = true;
    return {};
}

std::vector<std::string> ApplianceModel::images() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Image &i : images_)
        out.push_back(i.name);
    return out;
}

Outcome ApplianceModel::remove_image(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = images_.begin(); it != images_.end(); ++it) {
        if (it->name != name)
            continue;
        if (it->committed)
            return Outcome::failure("Image is committed: " + name);
        images_.erase(it);
        return {};
    }
    return Outcome::failure("No such image: " + name);
}

void ApplianceModel::reboot()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++boots_;
    boot_time_ = now_seconds();
}

uint64_t ApplianceModel::boots() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return boots_;
}

int64_t ApplianceModel::uptime_seconds() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return now_seconds() - boot_time_;
}

}  // namespace serve
