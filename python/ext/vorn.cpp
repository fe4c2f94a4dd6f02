// The C++ half of quilan.vorn: a server instance whose handlers are Python
// callables. The framework calls a handler without the interpreter lock
// held (vorn_execute runs unlocked); the trampoline takes it for the
// Python call, and the handler's elements go invalid when it returns, as
// the framework frees them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "element.h"
#include "errors.h"
#include "quilan/errors.h"
#include "quilan/results.h"
#include "quilan/server.h"
#include "text.h"

namespace qn_py {

namespace {

// The error number of a refusal by the authorize callable that names none.
constexpr int kRefused = 13003;

// A failure (errno, reason) from a Python value; false for None.
// TypeError for anything else.
bool failure_of(py::handle r, int *eno, std::string *reason)
{
    // None means success, and eno and reason keep the values the caller gave them.
    if (r.is_none())
        return false;
    // The tuple test has to come first, because PyTuple_GET_SIZE does no type check of its own. A
    // list of two items is refused as well.
    if (!PyTuple_Check(r.ptr()) || PyTuple_GET_SIZE(r.ptr()) != 2)
        throw py::type_error("expected None or (errno, reason)");
    // A value such as (22, "bad name") gives eno 22 and a copy of the text, made before the
    // temporary c_text goes away.
    auto t = py::reinterpret_borrow<py::tuple>(r);
    *eno = t[0].cast<int>();
    *reason = c_text(t[1]).get();
    return true;
}

// The framework holds raw pointers into this object: `this` for check(), and an Api record for
// each handler. It therefore cannot be copied, and what those pointers reach has to outlive srv_.
class Application {
public:
    Application(const std::string &ns, const std::string &dtd_uri, std::pair<int, int> version,
                bool strict, py::object authorize)
        : ns_(ns), authorize_(std::move(authorize))
    {
        // `this` comes back as the data argument of check(). The namespace is passed from the
        // member ns_, not from the parameter, which ends with the constructor.
        srv_ = vorn_server_new(ns_.c_str(), dtd_uri.c_str(), &Application::check, this,
                               version.first, version.second);
        if (!srv_)
            raise_no_memory();
        srv_->schema_validator = strict ? 1 : 0;
    }
    // The body runs before the members are destroyed, so the records and strings are still there
    // while the server is freed.
    ~Application() { vorn_server_free(srv_); }
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // fields: (name, type, VORN_F_* flags) tuples; dispatch(call, result,
    // user, remote_address) returns None or (errno, reason).
    void add_api(const std::string &name, py::list fields, py::object dispatch)
    {
        // Owned locally until the registration has succeeded, so a malformed field tuple or a
        // refused name frees it again.
        auto api = std::make_unique<Api>();
        api->name = name;
        api->dispatch = std::move(dispatch);
        for (py::handle f : fields) {
            py::tuple t(py::reinterpret_borrow<py::object>(f));
            api->names.push_back(t[0].cast<std::string>());
            api->types.push_back(t[1].cast<std::string>());
            api->flags.push_back(t[2].cast<vorn_flags_t>());
        }
        // The strings are in place: the records may point into them now.
        for (size_t i = 0; i < api->names.size(); ++i)
            api->elements.push_back(
                {api->names[i].c_str(), api->types[i].c_str(), api->flags[i], V_PLAIN});
        // The entry with a null name ends the list, as the record carries no count. It must be the
        // last one added before data() is taken below, since growing the vector could move the
        // entries.
        api->elements.push_back({nullptr, nullptr, 0, V_PLAIN});
        api->record = {ns_.c_str(), api->name.c_str(),   &Application::handle, "", VORN_morbel,
                       0,           api->elements.data()};
        // The Api pointer given here is what handle() finds in ctx->data.
        if (!vorn_add_handler(srv_, &api->record, api.get()))
            throw py::value_error("an API of that name is registered already: " + name);
        // Moving the unique_ptr leaves the Api at its address, so the pointers just registered
        // stay good.
        apis_.push_back(std::move(api));
    }

    py::str execute(const std::string &user, py::handle xml, const std::string &remote)
    {
        // Converted while the interpreter lock is held; the pointer then stays valid through the
        // unlocked call because the caller's object and this c_text both live on.
        c_text request(xml);
        char *reply;
        {
            // Other Python threads can run during the call; handle() and check() take the lock
            // back for their own Python calls.
            py::gil_scoped_release unlocked;
            reply = vorn_execute(srv_, user.c_str(), request.get(), remote.c_str());
        }
        if (!reply)
            raise_no_memory();
        // The reply is copied into a Python str before its memory goes back to the pool.
        py::str out = to_str(reply);
        mempool_free(mempool_default(), reply);
        return out;
    }

private:
    // The record points into the strings and vectors beside it, so none of them may change after
    // add_api() has filled it in.
    struct Api {
        std::string name;
        std::vector<std::string> names, types;
        std::vector<vorn_flags_t> flags;
        std::vector<vorn_apielement_t> elements;
        vorn_apilist_t record;
        py::object dispatch;
    };

    static void handle(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
    {
        Api *api = static_cast<Api *>(ctx->data);
        // Declared first and so released last: the trees and the Python objects below are
        // destroyed with the lock still held.
        py::gil_scoped_acquire locked;
        // False leaves ownership with the framework. The Tree is shared, so invalidate() below
        // also reaches elements that the Python code has kept.
        auto in_tree = std::make_shared<Tree>(in, false);
        auto out_tree = std::make_shared<Tree>(out, false);
        int eno = 0;
        std::string reason;
        try {
            py::object r = api->dispatch(Element(in_tree, in), Element(out_tree, out),
                                         to_py(ctx->username), to_py(ctx->remote_address));
            // A return value of the wrong shape throws in here, inside the try, and so becomes a
            // failed result instead of an exception passing through the framework.
            if (failure_of(r, &eno, &reason))
                qn_results_set_failed(out, eno, reason.c_str());
        } catch (py::error_already_set &e) {
            qn_results_set_failed(out, QN_API_ERR_INTERNAL, e.what());
        } catch (std::exception &e) {
            qn_results_set_failed(out, QN_API_ERR_INTERNAL, e.what());
        }
        // Reached after success and after a caught exception alike.
        in_tree->invalidate();
        out_tree->invalidate();
    }

    static uint32_t check(const char *apiname, const char *username, void *data, char *reason)
    {
        auto *app = static_cast<Application *>(data);
        // Comparing with None touches no reference count, so without an authorize callable every
        // call is allowed without taking the interpreter lock.
        if (app->authorize_.is_none())
            return 0;
        py::gil_scoped_acquire locked;
        int eno = 0;
        std::string why;
        try {
            py::object r = app->authorize_(to_py(apiname), to_py(username));
            // Only None and True itself allow the call. Another true value such as 1 goes to
            // failure_of(), whose TypeError ends as an internal error below.
            if (r.is_none() || r.ptr() == Py_True)
                return 0;
            if (r.ptr() == Py_False) {
                // For user "ann" and API "vol-list" the reason reads "User ann may not call
                // vol-list".
                eno = kRefused;
                why = std::string("User ") + (username ? username : "") + " may not call " +
                      (apiname ? apiname : "");
            } else {
                failure_of(r, &eno, &why);
            }
        } catch (py::error_already_set &e) {
            // An authorize callable that raises does not let the call through: the call gets the
            // internal error number, with the exception's text as reason.
            eno = QN_API_ERR_INTERNAL;
            why = e.what();
        } catch (std::exception &e) {
            eno = QN_API_ERR_INTERNAL;
            why = e.what();
        }
        // Writes at most 255 bytes and the closing zero byte, cutting a longer reason. The "%s"
        // keeps percent signs in the text from being read as a format.
        std::snprintf(reason, 256, "%s", why.c_str());
        return static_cast<uint32_t>(eno);
    }

    std::string ns_;
    py::object authorize_;
    vorn_server_t *srv_ = nullptr;
    std::vector<std::unique_ptr<Api>> apis_;
};

}  // namespace

void register_vorn(py::module_ &m)
{
    py::class_<Application>(m, "_VornServer")
        .def(py::init<const std::string &, const std::string &, std::pair<int, int>, bool,
                      py::object>(),
             py::arg("namespace"), py::arg("dtd_uri"), py::arg("version"), py::arg("strict"),
             py::arg("authorize"))
        .def("add_api", &Application::add_api)
        .def("execute", &Application::execute, py::arg("user"), py::arg("request"),
             py::arg("remote_address") = "");
    // Exported as plain integers for Python code to put in the third item of the field tuples that
    // add_api() takes.
    m.attr("VORN_F_OUTPUT") = static_cast<int>(VORN_F_OUTPUT);
    m.attr("VORN_F_OPTIONAL") = static_cast<int>(VORN_F_OPTIONAL);
    m.attr("VORN_F_NONEMPTY") = static_cast<int>(VORN_F_NONEMPTY);
    m.attr("VORN_F_INTEGER") = static_cast<int>(VORN_F_INTEGER);
    m.attr("VORN_F_BOOLEAN") = static_cast<int>(VORN_F_BOOLEAN);
    m.attr("VORN_F_VALIDATE") = static_cast<int>(VORN_F_VALIDATE);
}

}  // namespace qn_py
