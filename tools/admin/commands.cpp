// quilan-admin's commands: each one's arguments, and its run on one
// appliance, its output kept in the form the command gives it.
#include "commands.h"

#include <cstdlib>

namespace admin {
namespace {

// Takes over a text of the default pool.
std::string take(char *p)
{
    // A null pointer gives an empty string, so callers can pass an output that was never set.
    std::string s = p ? p : "";
    if (p)
        mempool_free(mempool_default(), p);
    return s;
}

// Copies names and values, so the table can be deleted right after; it still belongs to the
// caller. The walk passes only the table to strtab_next, so its position is not held here. A name
// without a value gets an empty text.
figure_list figures_of(strtab_t *t)
{
    figure_list f;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        f.emplace_back(k, strtab_get_default(t, k, ""));
    return f;
}

std::vector<figure_list> tables_of(ptrarray_t *a)
{
    std::vector<figure_list> tables;
    for (size_t i = 0; i < ptrarray_size(a); i++)
        tables.push_back(figures_of(static_cast<strtab_t *>(ptrarray_get(a, i))));
    return tables;
}

ptrarray_t *text_array(const arg_list &v)
{
    // The array gets the default pool's free function because its strings are copied from that
    // pool. The caller deletes the array with ptrarray_delete.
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

// Runs twice for a command: valid_command uses the result to accept or refuse it, and run_stats
// uses only the parsed values. For example, "stats server --sort k --limit 5 n" gives view server,
// sort k, limit 5 and the name n.
bool parse_stats(const arg_list &a, stats_args *s)
{
    if (a.size() < 2)
        return false;
    s->view = a[1];
    for (size_t i = 2; i < a.size(); i++) {
        // An option counts only when another word follows it, and ++i consumes that word as its
        // value. A second --sort or --limit replaces the first, while --url adds to a list.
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

// Sort key and limit reach only the server call and URLs only the client call; given with another
// view they have no effect. The result of parse_stats is not looked at, as valid_command has
// already required it to be true.
void run_stats(const appliance_host &h, const AuthInfo *auth, const arg_list &a, outcome *o)
{
    stats_args s;
    parse_stats(a, &s);
    ptrarray_t *names = text_array(s.names);
    const char *host = h.name.c_str();
    if (s.view == "general") {
        o->form = output_form::figures;
        // Starts as null and is tested after the call, so figures are kept only if a table came
        // back, whatever the code says.
        strtab_t *t = nullptr;
        o->code = jv_api_stats_general(host, h.port, auth, names, &t);
        if (t) {
            o->figures = figures_of(t);
            strtab_delete(t);
        }
    } else {
        o->form = output_form::tables;
        ptrarray_t *out = nullptr;
        // Without any --url the client call gets null rather than an empty array.
        ptrarray_t *urls = s.urls.empty() ? nullptr : text_array(s.urls);
        if (s.view == "server")
            o->code = jv_api_stats_server(host, h.port, auth, names,
                                          s.sort.empty() ? nullptr : s.sort.c_str(), s.limit, &out);
        else
            o->code = jv_api_stats_client(host, h.port, auth, names, urls, &out);
        if (out) {
            o->tables = tables_of(out);
            ptrarray_delete(out);
        }
        if (urls)
            ptrarray_delete(urls);
    }
    ptrarray_delete(names);
}

// Runs the command and keeps its output; *errors receives the error text
// of the commands that give one.
void run_on(const appliance_host &h, const AuthInfo *auth, const arg_list &a,
            const std::string &input, outcome *o, char **errors)
{
    const char *host = h.name.c_str();
    const int port = h.port;
    const std::string &c = a[0];
    // Does no bounds check: it relies on valid_command having held the command to the argument
    // counts in kCommands.
    auto arg = [&](size_t i) { return a[i].c_str(); };
    if (c == "show") {
        o->form = output_form::value;
        char value[4096];
        o->code = jv_api_show(host, port, auth, arg(1), value, sizeof value, errors);
        // The buffer is not initialised, so it is read only after a call that passed.
        if (o->passed())
            o->text = value;
    } else if (c == "set") {
        o->code = jv_api_set(host, port, auth, arg(1), arg(2), errors);
    } else if (c == "clear") {
        o->code = jv_api_clear(host, port, auth, arg(1));
    } else if (c == "copy") {
        o->code = jv_api_copy_file(host, port, auth, arg(1), arg(2), errors);
    } else if (c == "rename") {
        o->code = jv_api_rename_file(host, port, auth, arg(1), arg(2));
    } else if (c == "remove-file") {
        o->code = jv_api_remove_file(host, port, auth, arg(1));
    } else if (c == "read") {
        o->form = output_form::text;
        char *out = nullptr;
        o->code = jv_api_read_file(host, port, auth, arg(1), &out);
        // Taken whether or not the call passed, so a text that came back is freed in both cases.
        o->text = take(out);
    } else if (c == "download") {
        o->code = jv_api_download(host, port, auth, arg(1), errors);
    } else if (c == "commit") {
        o->code = jv_api_commit(host, port, auth, arg(1), errors);
    } else if (c == "list") {
        o->form = output_form::list;
        ptrarray_t *list = nullptr;
        o->code = jv_api_list(host, port, auth, &list);
        // The null test is part of the loop condition, so a call that gave no list leaves the
        // items empty.
        for (size_t i = 0; list && i < ptrarray_size(list); i++)
            o->items.emplace_back(static_cast<const char *>(ptrarray_get(list, i)));
        if (list)
            ptrarray_delete(list);
    } else if (c == "remove") {
        o->code = jv_api_remove(host, port, auth, arg(1), errors);
    } else if (c == "reboot") {
        o->code = jv_api_reboot(host, port, auth, errors);
    } else if (c == "configure") {
        // Sends the input text handed to run_command; the FILE argument itself is not used here.
        o->code = jv_api_configure(host, port, auth, input.c_str(), errors);
    } else if (c == "initialize") {
        o->code = jv_api_config_initialize(host, port, auth, arg(1), errors);
    } else if (c == "clone") {
        // The clone hands back its error text in place of the output.
        o->form = output_form::text;
        char *out = nullptr;
        o->code = jv_api_config_clone(host, port, auth, &out);
        if (o->passed())
            o->text = take(out);
        else
            *errors = out;
    } else if (c == "stats") {
        run_stats(h, auth, a, o);
    }
}

// What a run that failed on the way says: the message of its code, unless
// the code stands for more than the kind (a transport failure that was a
// bad, cut or oversized reply; -1 for memory or a bad argument).
std::string run_failure_text(const outcome &o)
{
    switch (o.kind) {
        case QN_KIND_BAD_REPLY:
        case QN_KIND_TOO_LARGE:
            // Only the transport code is reworded, because its own message would not tell that a
            // reply did arrive. Other codes keep their message.
            return o.code == JV_API_TRANSPORT_ERROR ? "Bad reply" : jv_api_error_msg(o.code);
        case QN_KIND_CONNECTION_LOST: return "Connection lost before the reply was whole";
        case QN_KIND_AUTH: return jv_api_error_msg(JV_API_AUTH_ERROR);
        case QN_KIND_NO_MEMORY: return "Out of memory";
        case QN_KIND_INVALID: return "Invalid argument";
        default: return jv_api_error_msg(o.code);
    }
}

// The reason of a failed outcome: the appliance's own text when it
// answered that the command failed, else what went wrong on the way.
std::string failure_reason(const outcome &o, const std::string &appliance_text, int timeout)
{
    // The most specific text wins: what the command handed back, then the last reason the API
    // recorded, then the general message of the code.
    if (o.kind == QN_KIND_API) {
        if (!appliance_text.empty())
            return appliance_text;
        const char *reason = jv_api_last_reason();
        return reason ? reason : jv_api_error_msg(o.code);
    }
    // With a timeout of 0 or less there is no number of seconds to name, so the general message is
    // used instead.
    if (o.kind == QN_KIND_TIMED_OUT && timeout > 0)
        return "timed out after " + std::to_string(timeout) + " s";
    // The TLS text is used only for the two TLS kinds, so one that is set cannot be shown for
    // another failure.
    const char *tls_error = jv_api_last_tls_error();
    if (tls_error && (o.kind == QN_KIND_TLS || o.kind == QN_KIND_CERTIFICATE))
        return std::string("TLS: ") + tls_error;
    const char *detail = jv_api_last_detail();
    const std::string text = run_failure_text(o);
    // A detail is added after the general text, as in "Bad reply: " and the detail.
    return detail ? text + ": " + detail : text;
}

struct command_info {
    const char *name;
    size_t min_args, max_args;  // counted without the command
    const char *help;
};

// Each name must match a branch in run_on, which does nothing for a name it does not know. For
// stats the least is a view and one figure name, and the upper limit counts option words too.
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

}  // namespace

// Has to accept a command before run_command gets it, since that neither checks for an empty list
// nor counts arguments.
bool valid_command(const arg_list &a)
{
    if (a.empty())
        return false;
    for (const command_info &c : kCommands) {
        if (a[0] != c.name)
            continue;
        stats_args s;
        // The command word is not counted: "set K V" has size 3, which gives 2 and fits the range
        // 2 to 2. parse_stats runs only for stats, and its values are dropped here.
        return a.size() - 1 >= c.min_args && a.size() - 1 <= c.max_args &&
               (a[0] != "stats" || parse_stats(a, &s));
    }
    return false;
}

void print_commands(FILE *to)
{
    std::fprintf(to, "Commands:\n");
    for (const command_info &c : kCommands)
        std::fprintf(to, "  %s\n", c.help);
}

outcome run_command(const appliance_host &h, const arg_list &a, const std::string &input,
                    int timeout)
{
    outcome o;
    // AuthInfo holds non-const pointers, hence the casts. They point into the strings of h, which
    // must stay unchanged while the command runs.
    AuthInfo auth{const_cast<char *>(h.user.c_str()), const_cast<char *>(h.password.c_str()),
                  nullptr};
    char *errors = nullptr;
    run_on(h, &auth, a, input, &o, &errors);
    // Read right after the run, before any other API call could replace it; failure_reason depends
    // on this kind.
    o.kind = jv_api_last_kind();
    // Taken on success too, so that the error text is freed in any case; only a failed outcome
    // uses it.
    const std::string text = take(errors);
    if (!o.passed())
        o.reason = failure_reason(o, text, timeout);
    return o;
}

}  // namespace admin
