// quilan-admin's commands: one host through the appliance client, several
// in parallel, and statistics of several through the multi-host query.
#include "cli.h"
#include "exit_status.h"
#include "limits.h"
#include "xml_text.h"
#include "commands.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace admin {
namespace {

using arg_list = std::vector<std::string>;

// Output of one command on one host.
struct outcome {
    jv_api_error_t code = JV_API_ERROR;
    std::string text;        // what the command printed on success
    std::string error;       // the appliance's or the run's error text
    bool tls = false;        // the transport failure was the TLS handshake or verification
    bool too_large = false;  // the reply was over the largest reply size
};

// Takes over a text of the default pool.
std::string take(char *p)
{
    std::string s = p ? p : "";
    if (p)
        mempool_free(mempool_default(), p);
    return s;
}

std::string table_text(strtab_t *t, const char *indent)
{
    std::string s;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        s += std::string(indent) + k + "=" + strtab_get_default(t, k, "") + "\n";
    return s;
}

std::string tables_text(ptrarray_t *a)
{
    std::string s;
    for (size_t i = 0; i < ptrarray_size(a); i++) {
        s += "[" + std::to_string(i) + "]\n";
        s += table_text(static_cast<strtab_t *>(ptrarray_get(a, i)), "  ");
    }
    return s;
}

ptrarray_t *text_array(const arg_list &v)
{
    ptrarray_t *a = ptrarray_new(mempool_default_free);
    for (const std::string &s : v)
        ptrarray_append(a, mempool_strdup(mempool_default(), s.c_str()));
    return a;
}

// Statistics options: --sort KEY, --limit N, --url URL (repeatable), then
// the figure names.
struct stats_args {
    std::string view, sort;
    int limit = 0;
    arg_list urls, names;
};

bool parse_stats(const arg_list &a, stats_args *s)
{
    if (a.size() < 2)
        return false;
    s->view = a[1];
    for (size_t i = 2; i < a.size(); i++) {
        if (a[i] == "--sort" && i + 1 < a.size())
            s->sort = a[++i];
        else if (a[i] == "--limit" && i + 1 < a.size())
            s->limit = std::atoi(a[++i].c_str());
        else if (a[i] == "--url" && i + 1 < a.size())
            s->urls.push_back(a[++i]);
        else
            s->names.push_back(a[i]);
    }
    return (s->view == "general" || s->view == "server" || s->view == "client") &&
           !s->names.empty();
}

// The body of a statistics view, for the multi-host query.
std::string stats_body(const stats_args &s)
{
    std::string b = "<stats name='streaming' type='" + s.view + "'>\n";
    if (s.view == "client" && !s.urls.empty()) {
        b += "<selection>\n";
        for (const std::string &u : s.urls)
            b += "<select name='" + qn_tools::xml_escape(u) + "'/>\n";
        b += "</selection>\n";
    }
    b += "<attributes";
    if (s.view == "server" && !s.sort.empty())
        b += " sort='" + qn_tools::xml_escape(s.sort) + "'";
    if (s.view == "server" && s.limit)
        b += " limit='" + std::to_string(s.limit) + "'";
    b += ">\n";
    for (const std::string &n : s.names)
        b += "<attribute name='" + qn_tools::xml_escape(n) + "'/>\n";
    return b + "</attributes>\n</stats>";
}

outcome run_stats(const appliance_host &h, AuthInfo *auth, const arg_list &a)
{
    outcome o;
    stats_args s;
    parse_stats(a, &s);
    ptrarray_t *names = text_array(s.names);
    const char *host = h.name.c_str();
    if (s.view == "general") {
        strtab_t *t = nullptr;
        o.code = jv_api_stats_general(host, h.port, auth, names, &t);
        if (t) {
            o.text = table_text(t, "");
            strtab_delete(t);
        }
    } else {
        ptrarray_t *out = nullptr;
        ptrarray_t *urls = s.urls.empty() ? nullptr : text_array(s.urls);
        if (s.view == "server")
            o.code = jv_api_stats_server(host, h.port, auth, names,
                                         s.sort.empty() ? nullptr : s.sort.c_str(), s.limit, &out);
        else
            o.code = jv_api_stats_client(host, h.port, auth, names, urls, &out);
        if (out) {
            o.text = tables_text(out);
            ptrarray_delete(out);
        }
        if (urls)
            ptrarray_delete(urls);
    }
    ptrarray_delete(names);
    return o;
}

// What a failed run says: a run stopped by the budget timed out; a
// transport failure names what went wrong when the library knows it.
std::string failure_text(jv_api_error_t code, int timeout)
{
    if (code == JV_API_TIMEOUT_ERROR && timeout > 0)
        return "timed out after " + std::to_string(timeout) + " s";
    std::string text = jv_api_error_msg(code);
    const char *detail = code == JV_API_TRANSPORT_ERROR ? jv_api_last_detail() : nullptr;
    return detail ? text + ": " + detail : text;
}

outcome run_single(const appliance_host &h, AuthInfo *auth, const arg_list &a, int timeout)
{
    outcome o;
    const char *host = h.name.c_str();
    int port = h.port;
    const std::string &c = a[0];
    auto arg = [&](size_t i) { return a[i].c_str(); };
    char *errors = nullptr;
    if (c == "show") {
        char value[4096];
        o.code = jv_api_show(host, port, auth, arg(1), value, sizeof value, &errors);
        if (o.code == JV_API_SUCCESS)
            o.text = std::string(value) + "\n";
    } else if (c == "set") {
        o.code = jv_api_set(host, port, auth, arg(1), arg(2), &errors);
    } else if (c == "clear") {
        o.code = jv_api_clear(host, port, auth, arg(1));
    } else if (c == "copy") {
        o.code = jv_api_copy_file(host, port, auth, arg(1), arg(2), &errors);
    } else if (c == "rename") {
        o.code = jv_api_rename_file(host, port, auth, arg(1), arg(2));
    } else if (c == "remove-file") {
        o.code = jv_api_remove_file(host, port, auth, arg(1));
    } else if (c == "read") {
        char *out = nullptr;
        o.code = jv_api_read_file(host, port, auth, arg(1), &out);
        o.text = take(out);
    } else if (c == "download") {
        o.code = jv_api_download(host, port, auth, arg(1), &errors);
    } else if (c == "commit") {
        o.code = jv_api_commit(host, port, auth, arg(1), &errors);
    } else if (c == "list") {
        ptrarray_t *list = nullptr;
        o.code = jv_api_list(host, port, auth, &list);
        for (size_t i = 0; list && i < ptrarray_size(list); i++)
            o.text += std::string(static_cast<const char *>(ptrarray_get(list, i))) + "\n";
        if (list)
            ptrarray_delete(list);
    } else if (c == "remove") {
        o.code = jv_api_remove(host, port, auth, arg(1), &errors);
    } else if (c == "reboot") {
        o.code = jv_api_reboot(host, port, auth, &errors);
    } else if (c == "configure") {
        std::string body;
        if (!qn_tools::read_input(a[1], &body)) {
            o.error = "cannot read " + a[1];
            return o;
        }
        o.code = jv_api_configure(host, port, auth, body.c_str(), &errors);
    } else if (c == "initialize") {
        o.code = jv_api_config_initialize(host, port, auth, arg(1), &errors);
    } else if (c == "clone") {
        char *out = nullptr;
        o.code = jv_api_config_clone(host, port, auth, &out);
        (o.code == JV_API_SUCCESS ? o.text : o.error) = take(out);
    } else if (c == "stats") {
        o = run_stats(h, auth, a);
    }
    std::string e = take(errors);
    const char *tls_error = o.code == JV_API_TRANSPORT_ERROR ? jv_api_last_tls_error() : nullptr;
    const char *detail = o.code == JV_API_TRANSPORT_ERROR ? jv_api_last_detail() : nullptr;
    o.too_large = detail && std::strncmp(detail, "reply larger than", 17) == 0;
    if (tls_error) {
        o.tls = true;
        o.error = std::string("TLS: ") + tls_error;
    }
    if (o.code == JV_API_TIMEOUT_ERROR && timeout > 0)
        o.error = failure_text(o.code, timeout);
    else if (o.code != JV_API_SUCCESS && o.error.empty())
        o.error = !e.empty() ? e : failure_text(o.code, timeout);
    return o;
}

struct command_info {
    const char *name;
    size_t min_args, max_args;  // counted without the command
    const char *help;
};

constexpr command_info kCommands[] = {
    {"show", 1, 1, "show KEY"},
    {"set", 2, 2, "set KEY VALUE"},
    {"clear", 1, 1, "clear KEY"},
    {"copy", 2, 2, "copy SRC DST"},
    {"rename", 2, 2, "rename SRC DST"},
    {"remove-file", 1, 1, "remove-file FILE"},
    {"read", 1, 1, "read FILE"},
    {"download", 1, 1, "download URL"},
    {"commit", 1, 1, "commit IMAGE"},
    {"list", 0, 0, "list"},
    {"remove", 1, 1, "remove IMAGE"},
    {"reboot", 0, 0, "reboot"},
    {"configure", 1, 1, "configure FILE|-   (a complete command body)"},
    {"initialize", 1, 1, "initialize OPTION"},
    {"clone", 0, 0, "clone"},
    {"stats", 2, 64, "stats general|server|client [--sort KEY] [--limit N] [--url URL]... NAME..."},
};

const command_info *find_command(const arg_list &a)
{
    for (const command_info &c : kCommands)
        if (a[0] == c.name)
            return a.size() - 1 >= c.min_args && a.size() - 1 <= c.max_args ? &c : nullptr;
    return nullptr;
}

int print_single(const appliance_host &h, const outcome &o)
{
    if (o.code == JV_API_SUCCESS) {
        std::fputs(o.text.c_str(), stdout);
        return qn_tools::kExitOk;
    }
    std::fprintf(stderr, "quilan-admin: %s: %s (%d)\n", h.label().c_str(), o.error.c_str(), o.code);
    return qn_tools::classify_appliance(o.code, o.tls, o.too_large);
}

// The result code behind a multi-host statistics entry's status text.
jv_api_error_t status_code(const char *status)
{
    if (std::strcmp(status, "OK") == 0)
        return JV_API_SUCCESS;
    for (jv_api_error_t c : {JV_API_TRANSPORT_ERROR, JV_API_PARSE_ERROR, JV_API_AUTH_ERROR,
                             JV_API_VERSION_ERROR, JV_API_TIMEOUT_ERROR})
        if (std::strncmp(status, jv_api_error_msg(c), std::strlen(jv_api_error_msg(c))) == 0)
            return c;
    return JV_API_ERROR;
}

// Several hosts: one description per host for the multi-host runner.
ptrarray_t *host_descriptions(const command_run &run)
{
    ptrarray_t *a = ptrarray_new(reinterpret_cast<ptrarray_destructor_t>(strtab_delete));
    for (const appliance_host &h : run.hosts) {
        strtab_t *t = strtab_new();
        strtab_add(t, "host", h.name.c_str());
        strtab_add(t, "hostname", h.label().c_str());
        strtab_add_num(t, "port", h.port);
        strtab_add_ptr(t, "auth", run.auth);
        strtab_add_num(t, "transport", run.https ? JV_API_TRANSPORT_HTTPS : JV_API_TRANSPORT_HTTP);
        ptrarray_append(a, t);
    }
    return a;
}

int run_stats_multi(const command_run &run)
{
    stats_args s;
    parse_stats(run.args, &s);
    ptrarray_t *hosts = host_descriptions(run);
    ptrarray_t *entries = jv_api_stats_any_multi(hosts, stats_body(s).c_str(), run.timeout);
    int status = entries ? qn_tools::kExitOk : qn_tools::kExitFailed;
    for (size_t i = 0; entries && i < ptrarray_size(entries); i++) {
        strtab_t *e = static_cast<strtab_t *>(ptrarray_get(entries, i));
        const char *st = strtab_get_default(e, "status", "");
        const bool timed_out = std::strcmp(st, jv_api_error_msg(JV_API_TIMEOUT_ERROR)) == 0;
        std::printf("%s\t%s\n", strtab_get_default(e, "host", ""),
                    timed_out ? failure_text(JV_API_TIMEOUT_ERROR, run.timeout).c_str() : st);
        status = qn_tools::combine(
            static_cast<qn_tools::exit_status>(status),
            qn_tools::classify_appliance(status_code(st), false,
                                         std::strstr(st, "reply larger than") != nullptr));
        // One array per result record, each an array of tables.
        ptrarray_t *records = static_cast<ptrarray_t *>(strtab_get_ptr(e, "result"));
        for (size_t r = 0; records && r < ptrarray_size(records); r++) {
            std::string t = tables_text(static_cast<ptrarray_t *>(ptrarray_get(records, r)));
            std::fputs(t.c_str(), stdout);
        }
    }
    if (entries)
        ptrarray_delete(entries);
    ptrarray_delete(hosts);
    return status;
}

// Commands other than the statistics run on several threads, each host
// within the budget (the library's run deadline). A thread is started
// while a host is unclaimed, and one that comes free takes the next host:
// hosts that answer at once need few threads, hosts that wait on the
// network one each. Without any thread, every host fails with the
// system's reason.
int run_parallel(const command_run &run)
{
    const size_t n = run.hosts.size();
    std::vector<outcome> outs(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < n;)
            outs[i] = run_single(run.hosts[i], run.auth, run.args, run.timeout);
    };
    std::vector<std::thread> threads;
    std::string no_thread;
    while (threads.size() < n && next.load() < n) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &e) {
            no_thread = e.code().message();
            break;
        }
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t i = next.load(); i < n; i++) {
        outs[i].code = JV_API_TRANSPORT_ERROR;
        outs[i].error = std::string(jv_api_error_msg(JV_API_TRANSPORT_ERROR)) +
                        ": no worker thread: " + no_thread;
    }
    qn_tools::exit_status status = qn_tools::kExitOk;
    for (size_t i = 0; i < outs.size(); i++) {
        bool ok = outs[i].code == JV_API_SUCCESS;
        std::string text = ok ? outs[i].text : outs[i].error;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        for (char &ch : text)
            if (ch == '\n')
                ch = ' ';
        std::printf("%s\t%s\t%s\n", run.hosts[i].label().c_str(), ok ? "OK" : "FAILED",
                    text.c_str());
        status = qn_tools::combine(
            status, qn_tools::classify_appliance(outs[i].code, outs[i].tls, outs[i].too_large));
    }
    return status;
}

}  // namespace

void print_commands(FILE *to)
{
    std::fprintf(to, "Commands:\n");
    for (const command_info &c : kCommands)
        std::fprintf(to, "  %s\n", c.help);
}

int run_command(const command_run &run)
{
    stats_args s;
    if (run.args.empty() || !find_command(run.args) ||
        (run.args[0] == "stats" && !parse_stats(run.args, &s))) {
        std::fprintf(stderr, "quilan-admin: unknown command or wrong arguments\n");
        print_commands(stderr);
        std::fprintf(stderr, "Try 'quilan-admin --help' for more information.\n");
        return qn_tools::kExitUsage;
    }
    // The budget bounds every host's whole run, however slowly it answers.
    const bool bounded = run.hosts.size() > 1 || run.timeout_given;
    qn_tools::call_limits limits = run.limits;
    if (!bounded)
        limits.max_time_s = 0;
    std::string err;
    if (!qn_tools::apply_appliance_limits(limits, &err)) {
        std::fprintf(stderr, "quilan-admin: %s\n", err.c_str());
        return qn_tools::kExitFailed;
    }
    if (run.hosts.size() == 1)
        return print_single(
            run.hosts[0], run_single(run.hosts[0], run.auth, run.args, bounded ? run.timeout : 0));
    if (run.args[0] == "stats")
        return run_stats_multi(run);
    return run_parallel(run);
}

}  // namespace admin
