// The C++ half of quilan.appliance: the admin commands on one appliance,
// the runs over many, and the process-wide settings of the appliance
// client. Each command runs without the interpreter lock; its kind and
// texts are read on the same thread right after it, as they are the
// thread's.
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "quilan/appliance.h"
#include "text.h"

namespace qn_py {

namespace {

// Credentials as the appliance client takes them: pool texts.
class auth_info {
public:
    auth_info(py::handle user, py::handle password)
    {
        a_.username =
            user.is_none() ? nullptr : mempool_strdup(mempool_default(), c_text(user).get());
        a_.password = password.is_none()
                          ? nullptr
                          : mempool_strdup(mempool_default(), c_text(password).get());
        a_.domain = nullptr;
        if ((!user.is_none() && !a_.username) || (!password.is_none() && !a_.password)) {
            release();
            raise_no_memory();
        }
    }
    ~auth_info() { release(); }
    auth_info(const auth_info &) = delete;
    auth_info &operator=(const auth_info &) = delete;
    AuthInfo *get() { return &a_; }

private:
    void release()
    {
        mempool_free(mempool_default(), a_.username);
        mempool_free(mempool_default(), a_.password);
        a_.username = a_.password = nullptr;
    }
    AuthInfo a_{};
};

// A pool text handed back by a command, freed at the end of the scope.
class pool_text {
public:
    pool_text() = default;
    ~pool_text() { mempool_free(mempool_default(), p_); }
    pool_text(const pool_text &) = delete;
    pool_text &operator=(const pool_text &) = delete;
    char **out() { return &p_; }
    const char *get() const { return p_; }

private:
    char *p_ = nullptr;
};

struct outcome {
    jv_api_error_t code;
    qn_kind_t kind;
    std::string reason;
};

// Runs cmd unlocked; raises the exception of its kind when it failed, with
// the appliance's error text, its reason, or the message of the code.
template <class Cmd> void run(Cmd &&cmd, const pool_text *errors = nullptr)
{
    outcome o;
    {
        py::gil_scoped_release unlocked;
        o.code = cmd();
        o.kind = jv_api_last_kind();
        if (o.code != JV_API_SUCCESS) {
            const char *reason = jv_api_last_reason();
            const char *detail = jv_api_last_detail();
            if (errors && errors->get() && *errors->get())
                o.reason = errors->get();
            else if (reason)
                o.reason = reason;
            else
                o.reason = std::string(jv_api_error_msg(o.code)) + (detail ? ": " : "") +
                           (detail ? detail : "");
        }
    }
    if (o.code != JV_API_SUCCESS)
        raise_failure(o.kind == QN_KIND_PASSED ? QN_KIND_API : o.kind, o.code, o.reason,
                      py::none());
}

py::dict table_dict(strtab_t *t)
{
    py::dict d;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        if (const char *v = strtab_get(t, k))
            d[to_str(k)] = to_str(v);
    return d;
}

py::list tables_list(ptrarray_t *a)
{
    py::list out;
    for (size_t i = 0; i < ptrarray_size(a); ++i)
        out.append(table_dict(static_cast<strtab_t *>(ptrarray_get(a, i))));
    return out;
}

// Names as the statistics queries take them: an array borrowing texts.
class name_array {
public:
    explicit name_array(py::handle names)
    {
        if (!names.is_none())
            for (py::handle n : names)
                texts_.push_back(c_text(n).get());
        a_ = ptrarray_new(nullptr);
        if (!a_)
            raise_no_memory();
        for (const std::string &t : texts_)
            if (ptrarray_append(a_, const_cast<char *>(t.c_str())) != 0)
                raise_no_memory();
    }
    ~name_array() { ptrarray_delete(a_); }
    name_array(const name_array &) = delete;
    name_array &operator=(const name_array &) = delete;
    ptrarray_t *get() { return a_; }

private:
    std::vector<std::string> texts_;
    ptrarray_t *a_ = nullptr;
};

void delete_table(void *t) { strtab_delete(static_cast<strtab_t *>(t)); }

// Host descriptions of a run over many appliances, from dicts with host,
// port, user, password and transport (0 HTTP, 1 HTTPS).
class host_list {
public:
    explicit host_list(py::handle hosts)
    {
        a_ = ptrarray_new(delete_table);
        if (!a_)
            raise_no_memory();
        for (py::handle h : hosts) {
            py::dict d(py::reinterpret_borrow<py::object>(h));
            auths_.push_back(std::make_unique<auth_info>(d["user"], d["password"]));
            strtab_t *t = strtab_new();
            if (!t || ptrarray_append(a_, t) != 0) {
                strtab_delete(t);
                raise_no_memory();
            }
            const std::string host = c_text(d["host"]).get();
            if (strtab_add(t, "host", host.c_str()) != 0 ||
                strtab_add(t, "hostname", host.c_str()) != 0 ||
                strtab_add_num(t, "port", d["port"].cast<long>()) != 0 ||
                strtab_add_num(t, "transport", d["transport"].cast<long>()) != 0 ||
                strtab_add_ptr(t, "auth", auths_.back()->get()) != 0)
                raise_no_memory();
        }
    }
    ~host_list() { ptrarray_delete(a_); }
    host_list(const host_list &) = delete;
    host_list &operator=(const host_list &) = delete;
    ptrarray_t *get() { return a_; }

private:
    std::vector<std::unique_ptr<auth_info>> auths_;
    ptrarray_t *a_ = nullptr;
};

py::object kind_of(strtab_t *t)
{
    return to_py(qn_kind_name(static_cast<qn_kind_t>(strtab_get_num_default(t, "kind", -1))));
}

py::list show_multi(py::handle hosts, const std::string &key, int timeout)
{
    host_list list(hosts);
    ptrarray_t *outcomes = nullptr;
    jv_api_error_t code;
    {
        py::gil_scoped_release unlocked;
        code = jv_api_show_multi_outcomes(list.get(), key.c_str(), &outcomes, timeout);
    }
    if (code != JV_API_SUCCESS || !outcomes)
        raise_no_memory();
    py::list out;
    for (size_t i = 0; i < ptrarray_size(outcomes); ++i) {
        auto *t = static_cast<strtab_t *>(ptrarray_get(outcomes, i));
        py::dict d;
        d["host"] = to_py(strtab_get(t, "host"));
        d["port"] = strtab_get_num(t, "port");
        d["kind"] = kind_of(t);
        d["value"] = to_py(strtab_get(t, "value"));
        d["reason"] = to_py(strtab_get(t, "reason"));
        out.append(std::move(d));
    }
    ptrarray_delete(outcomes);
    return out;
}

// The tables of an array handed back, which is deleted; an empty list
// for none.
py::list take_tables(ptrarray_t *a)
{
    if (!a)
        return py::list();
    py::list out = tables_list(a);
    ptrarray_delete(a);
    return out;
}

py::list stats_records(ptrarray_t *records)
{
    py::list out;
    for (size_t i = 0; i < ptrarray_size(records); ++i)
        out.append(tables_list(static_cast<ptrarray_t *>(ptrarray_get(records, i))));
    return out;
}

py::list stats_multi(py::handle hosts, const std::string &request, int timeout)
{
    host_list list(hosts);
    ptrarray_t *entries;
    {
        py::gil_scoped_release unlocked;
        entries = jv_api_stats_any_multi(list.get(), request.c_str(), timeout);
    }
    if (!entries)
        raise_no_memory();
    py::list out;
    for (size_t i = 0; i < ptrarray_size(entries); ++i) {
        auto *t = static_cast<strtab_t *>(ptrarray_get(entries, i));
        auto *records = static_cast<ptrarray_t *>(strtab_get_ptr(t, "result"));
        py::dict d;
        d["host"] = to_py(strtab_get(t, "host"));
        d["kind"] = kind_of(t);
        d["status"] = to_py(strtab_get(t, "status"));
        d["output"] = records ? py::object(stats_records(records)) : py::object(py::none());
        out.append(std::move(d));
    }
    ptrarray_delete(entries);
    return out;
}

void setting(jv_api_error_t code, const char *what)
{
    if (code != JV_API_SUCCESS)
        throw py::value_error(std::string("the appliance client refused the setting ") + what);
}

const char *opt_text(const py::object &o, std::string *keep)
{
    if (o.is_none())
        return nullptr;
    *keep = c_text(o).get();
    return keep->c_str();
}

}  // namespace

void register_appliance(py::module_ &m)
{
    using S = const std::string &;
    py::module_ a = m.def_submodule("_appliance", "The appliance client's commands.");
    // Every single-host command takes host, port, user and password first.
#define QN_HOST py::arg("host"), py::arg("port"), py::arg("user"), py::arg("password")
    a.def(
        "show",
        [](S host, int port, py::object user, py::object password, S key) {
            auth_info auth(user, password);
            pool_text errors;
            std::vector<char> value(1 << 16);
            run(
                [&] {
                    return jv_api_show(host.c_str(), port, auth.get(), key.c_str(), value.data(),
                                       static_cast<unsigned>(value.size()), errors.out());
                },
                &errors);
            return to_str(value.data());
        },
        QN_HOST, py::arg("key"));
    a.def(
        "set",
        [](S host, int port, py::object user, py::object password, S key, S value) {
            auth_info auth(user, password);
            pool_text errors;
            run(
                [&] {
                    return jv_api_set(host.c_str(), port, auth.get(), key.c_str(), value.c_str(),
                                      errors.out());
                },
                &errors);
        },
        QN_HOST, py::arg("key"), py::arg("value"));
    a.def(
        "clear",
        [](S host, int port, py::object user, py::object password, S key) {
            auth_info auth(user, password);
            run([&] { return jv_api_clear(host.c_str(), port, auth.get(), key.c_str()); });
        },
        QN_HOST, py::arg("key"));
    a.def(
        "copy_file",
        [](S host, int port, py::object user, py::object password, S src, S dst) {
            auth_info auth(user, password);
            pool_text errors;
            run(
                [&] {
                    return jv_api_copy_file(host.c_str(), port, auth.get(), src.c_str(),
                                            dst.c_str(), errors.out());
                },
                &errors);
        },
        QN_HOST, py::arg("src"), py::arg("dst"));
    a.def(
        "rename_file",
        [](S host, int port, py::object user, py::object password, S src, S dst) {
            auth_info auth(user, password);
            run([&] {
                return jv_api_rename_file(host.c_str(), port, auth.get(), src.c_str(), dst.c_str());
            });
        },
        QN_HOST, py::arg("src"), py::arg("dst"));
    a.def(
        "remove_file",
        [](S host, int port, py::object user, py::object password, S file) {
            auth_info auth(user, password);
            run([&] { return jv_api_remove_file(host.c_str(), port, auth.get(), file.c_str()); });
        },
        QN_HOST, py::arg("file"));
    a.def(
        "read_file",
        [](S host, int port, py::object user, py::object password, S file) {
            auth_info auth(user, password);
            pool_text out;
            run([&] {
                return jv_api_read_file(host.c_str(), port, auth.get(), file.c_str(), out.out());
            });
            return to_str(out.get() ? out.get() : "");
        },
        QN_HOST, py::arg("file"));
    // The commands whose only output is an error text.
    using text_cmd = jv_api_error_t (*)(const char *, int, const AuthInfo *, const char *, char **);
    struct named_cmd {
        const char *name, *arg;
        text_cmd cmd;
    };
    static constexpr named_cmd kTextCommands[] = {
        {"download", "url", jv_api_download},
        {"commit", "file", jv_api_commit},
        {"remove_image", "file", jv_api_remove},
        {"configure", "config_data", jv_api_configure},
        {"config_initialize", "option", jv_api_config_initialize}};
    for (const named_cmd &c : kTextCommands) {
        text_cmd cmd = c.cmd;
        a.def(
            c.name,
            [cmd](S host, int port, py::object user, py::object password, S arg) {
                auth_info auth(user, password);
                pool_text errors;
                run([&] { return cmd(host.c_str(), port, auth.get(), arg.c_str(), errors.out()); },
                    &errors);
            },
            QN_HOST, py::arg(c.arg));
    }
    a.def(
        "reboot",
        [](S host, int port, py::object user, py::object password) {
            auth_info auth(user, password);
            pool_text errors;
            run([&] { return jv_api_reboot(host.c_str(), port, auth.get(), errors.out()); },
                &errors);
        },
        QN_HOST);
    a.def(
        "config_clone",
        [](S host, int port, py::object user, py::object password) {
            auth_info auth(user, password);
            pool_text out;
            run([&] { return jv_api_config_clone(host.c_str(), port, auth.get(), out.out()); },
                &out);
            return to_str(out.get() ? out.get() : "");
        },
        QN_HOST);
    a.def(
        "list_images",
        [](S host, int port, py::object user, py::object password) {
            auth_info auth(user, password);
            ptrarray_t *list = nullptr;
            run([&] { return jv_api_list(host.c_str(), port, auth.get(), &list); });
            py::list out;
            for (size_t i = 0; i < ptrarray_size(list); ++i)
                out.append(to_py(static_cast<const char *>(ptrarray_get(list, i))));
            if (list)
                ptrarray_delete(list);
            return out;
        },
        QN_HOST);
    a.def(
        "stats_general",
        [](S host, int port, py::object user, py::object password, py::object names) {
            auth_info auth(user, password);
            name_array attrs(names);
            strtab_t *out = nullptr;
            run([&] {
                return jv_api_stats_general(host.c_str(), port, auth.get(), attrs.get(), &out);
            });
            py::dict d = out ? table_dict(out) : py::dict();
            if (out)
                strtab_delete(out);
            return d;
        },
        QN_HOST, py::arg("attributes"));
    a.def(
        "stats_server",
        [](S host, int port, py::object user, py::object password, py::object names,
           py::object sort, int limit) {
            auth_info auth(user, password);
            name_array attrs(names);
            std::string sort_text;
            const char *s = opt_text(sort, &sort_text);
            ptrarray_t *out = nullptr;
            run([&] {
                return jv_api_stats_server(host.c_str(), port, auth.get(), attrs.get(), s, limit,
                                           &out);
            });
            return take_tables(out);
        },
        QN_HOST, py::arg("attributes"), py::arg("sort"), py::arg("limit"));
    a.def(
        "stats_client",
        [](S host, int port, py::object user, py::object password, py::object names,
           py::object urls) {
            auth_info auth(user, password);
            name_array attrs(names), selected(urls);
            ptrarray_t *out = nullptr;
            run([&] {
                return jv_api_stats_client(host.c_str(), port, auth.get(), attrs.get(),
                                           selected.get(), &out);
            });
            return take_tables(out);
        },
        QN_HOST, py::arg("attributes"), py::arg("urls"));
    a.def(
        "stats",
        [](S host, int port, py::object user, py::object password, S request) {
            auth_info auth(user, password);
            ptrarray_t *out = nullptr;
            run([&] {
                return jv_api_stats_any(host.c_str(), port, auth.get(), request.c_str(), &out);
            });
            py::list l = out ? stats_records(out) : py::list();
            if (out)
                ptrarray_delete(out);
            return l;
        },
        QN_HOST, py::arg("request"));
#undef QN_HOST
    a.def("show_multi", &show_multi, py::arg("hosts"), py::arg("key"), py::arg("timeout"));
    a.def("stats_multi", &stats_multi, py::arg("hosts"), py::arg("request"), py::arg("timeout"));

    a.def("set_transport", [](bool https) {
        setting(
            jv_api_set_transport(https ? JV_API_TRANSPORT_HTTPS : JV_API_TRANSPORT_HTTP, nullptr),
            "transport");
    });
    a.def("set_limits", [](int deadline_ms, long max_reply) {
        setting(jv_api_set_limits(deadline_ms, max_reply), "limits");
    });
    a.def("set_ca_certs", [](py::object file, py::object dir) {
        std::string f, d;
        setting(jv_api_set_ca_certs(opt_text(file, &f), opt_text(dir, &d)), "ca");
    });
    a.def("set_client_cert", [](py::object cert, py::object key) {
        std::string c, k;
        setting(jv_api_set_client_cert(opt_text(cert, &c), opt_text(key, &k)), "cert");
    });
    a.def("set_server_verification",
          [](bool enable) { setting(jv_api_set_server_verification(enable ? 1 : 0), "verify"); });
}

}  // namespace qn_py
