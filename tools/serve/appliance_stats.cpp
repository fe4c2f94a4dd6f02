// The appliance's streaming statistics: fixed server and client figures and
// general figures from the model, chosen, sorted and limited as asked.
#include "appliance_stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "../common/xml_text.h"

namespace serve {
namespace {

using figures = std::vector<std::pair<std::string, std::string>>;

// The fixed streaming population of the model.
figures server_figures(size_t i)
{
    static const struct {
        const char *name, *url;
        long sessions, bytes, bitrate;
    } kServers[] = {
        {"origin-a", "rtsp://origin-a.example/live", 12, 7340032, 2500},
        {"origin-b", "rtsp://origin-b.example/vod", 4, 1048576, 800},
        {"origin-c", "rtsp://origin-c.example/news", 27, 52428800, 4000},
    };
    // The empty result past the last row is the end mark for run_stats, which counts i up from 0
    // until it sees one. So a row can be added to the table without touching a count elsewhere,
    // and a real row must yield at least one figure.
    if (i >= sizeof kServers / sizeof kServers[0])
        return {};
    const auto &s = kServers[i];
    return {{"name", s.name},
            {"url", s.url},
            {"sessions", std::to_string(s.sessions)},
            {"bytes", std::to_string(s.bytes)},
            {"bitrate", std::to_string(s.bitrate)}};
}

figures client_figures(size_t i)
{
    static const struct {
        const char *address, *url;
        long bytes, duration;
    } kClients[] = {
        {"192.0.2.10", "rtsp://origin-a.example/live", 1048576, 360},
        {"192.0.2.11", "rtsp://origin-c.example/news", 2097152, 120},
        {"198.51.100.7", "rtsp://origin-a.example/live", 524288, 45},
    };
    if (i >= sizeof kClients / sizeof kClients[0])
        return {};
    const auto &c = kClients[i];
    return {{"address", c.address},
            {"url", c.url},
            {"bytes", std::to_string(c.bytes)},
            {"duration", std::to_string(c.duration)}};
}

// The traffic figures are derived from the request count: 10 requests give 30 hits, 10 misses and
// 655360 bytes served. The 43 active sessions are the sum of the sessions in server_figures (12 +
// 4 + 27), so a change to that table needs a change here.
figures general_figures(const appliance_model &model, uint64_t requests)
{
    return {{"requests", std::to_string(requests)},
            {"hits", std::to_string(requests * 3)},
            {"misses", std::to_string(requests)},
            {"bytes_served", std::to_string(requests * 65536)},
            {"active_sessions", "43"},
            {"uptime", std::to_string(model.uptime_seconds())},
            {"boots", std::to_string(model.boots())}};
}

// The result points into f, so it is valid only while f lives unchanged. A null result is how
// callers tell an unknown name from a known one.
const std::string *find(const figures &f, const std::string &name)
{
    for (const auto &kv : f)
        if (kv.first == name)
            return &kv.second;
    return nullptr;
}

bool as_number(const std::string &s, long long *out)
{
    if (s.empty())
        return false;
    // strtoll sets errno on overflow but leaves it alone on success, so an older error would
    // otherwise make a good number fail the test below.
    errno = 0;
    char *end = nullptr;
    *out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Appends the asked-for figures of one set; false naming the first unknown.
bool write_figures(const figures &f, const std::vector<std::string> &names, std::string *out,
                   std::string *unknown)
{
    // No names means the whole set, in the order the set was built. With names, the order of the
    // request decides, and a name given twice is written twice.
    if (names.empty()) {
        for (const auto &kv : f) {
            *out += "<attrs name='" + qn_tools::xml_escape(kv.first) + "'>";
            qn_tools::xml_escape_append(*out, kv.second);
            *out += "</attrs>";
        }
        return true;
    }
    for (const std::string &n : names) {
        const std::string *v = find(f, n);
        if (v == nullptr) {
            *unknown = n;
            // Figures found before the unknown name stay in *out, so after a failure the text is
            // incomplete.
            return false;
        }
        *out += "<attrs name='" + qn_tools::xml_escape(n) + "'>";
        qn_tools::xml_escape_append(*out, *v);
        *out += "</attrs>";
    }
    return true;
}

}  // namespace

outcome run_stats(const stats_query &q, const appliance_model &model, uint64_t requests,
                  std::string *body)
{
    if (q.name != "streaming")
        return outcome::failure("Unknown statistics: " + q.name);
    std::string unknown;
    // The general view is one set of figures rather than a list of items, so it returns here and
    // sort, limit and selection have no effect on it.
    if (q.type == "general") {
        if (!write_figures(general_figures(model, requests), q.attributes, body, &unknown))
            return outcome::failure("Unknown statistic: " + unknown);
        return {};
    }
    std::vector<figures> items;
    if (q.type == "server") {
        for (size_t i = 0;; ++i) {
            figures f = server_figures(i);
            if (f.empty())
                break;
            items.push_back(std::move(f));
        }
    } else if (q.type == "client") {
        for (size_t i = 0;; ++i) {
            figures f = client_figures(i);
            if (f.empty())
                break;
            // An empty selection keeps every client; otherwise the client's url must equal one of
            // the entries exactly. The unchecked dereference relies on client_figures putting a
            // url into every set.
            bool wanted = q.selection.empty() || std::find(q.selection.begin(), q.selection.end(),
                                                           *find(f, "url")) != q.selection.end();
            if (wanted)
                items.push_back(std::move(f));
        }
    } else {
        return outcome::failure("Unknown statistics view: " + q.type);
    }
    if (q.has_sort) {
        // Testing the first item is enough, since all items of one view carry the same names. The
        // comparison below dereferences find on that ground.
        if (items.empty() || find(items[0], q.sort) == nullptr)
            return outcome::failure("Unknown sort key: " + q.sort);
        // Numbers from the largest down, texts in ascending order.
        std::stable_sort(items.begin(), items.end(), [&](const figures &a, const figures &b) {
            const std::string &x = *find(a, q.sort), &y = *find(b, q.sort);
            long long nx = 0, ny = 0;
            // A figure is either numeric in all items or text in all items, which keeps this
            // ordering consistent. Sorting servers by sessions gives 27, 12, 4; sorting them by
            // name gives origin-a, origin-b, origin-c.
            if (as_number(x, &nx) && as_number(y, &ny))
                return nx > ny;
            return x < y;
        });
    }
    if (q.limit < 0)
        return outcome::failure("Invalid limit");
    // Cutting after the sort makes the limit keep the top of the order: sort by bitrate with limit
    // 1 leaves origin-c with 4000. The negative case is refused first because the cast to size_t
    // would turn it into a huge count.
    if (q.limit > 0 && items.size() > static_cast<size_t>(q.limit))
        items.resize(static_cast<size_t>(q.limit));
    for (const figures &f : items) {
        *body += "<item>";
        if (!write_figures(f, q.attributes, body, &unknown))
            return outcome::failure("Unknown statistic: " + unknown);
        *body += "</item>";
    }
    return {};
}

}  // namespace serve
