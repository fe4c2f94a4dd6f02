// quilan.Server: a connection handle set up from keyword arguments, and
// the calls on it with the interpreter lock released.
#include <cmath>
#include <cstring>
#include <string>

#include "server.h"

#include "errors.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "text.h"

namespace qn_py {

namespace {

// Sets up a library handle from Python keyword arguments and runs calls on it, one at a time. The
// constructor opens the handle and configure() applies the settings, closing it again when one is
// refused. A call builds an element tree from the keyword inputs, claims the handle through the
// atomic busy_, runs with the interpreter lock released, gives the handle back and turns result
// and kind into an element or an exception. close() takes the same claim, so it cannot free a
// handle that a call is using.
struct named_transport {
    const char *name;
    qn_server_transport_t transport;
};
constexpr named_transport kTransports[] = {{"http", QN_SERVER_TRANSPORT_HTTP},
                                           {"https", QN_SERVER_TRANSPORT_HTTPS},
                                           {"qlp", QN_SERVER_TRANSPORT_QLP},
                                           {"qlps", QN_SERVER_TRANSPORT_QLPS}};

struct named_type {
    const char *name;
    qn_server_type_t type;
};
constexpr named_type kServerTypes[] = {
    {"dorvan", QN_SERVER_TYPE_DORVAN}, {"jorvelle", QN_SERVER_TYPE_JORVELLE},
    {"pellix", QN_SERVER_TYPE_PELLIX}, {"truvo", QN_SERVER_TYPE_TRUVO},
    {"skenda", QN_SERVER_TYPE_SKENDA}, {"karva", QN_SERVER_TYPE_KARVA}};

// Matches the name exactly, so "HTTPS" is not found, and returns a copy of the table entry. An
// unknown name becomes a ValueError in which `what` tells the caller which argument was wrong.
template <class T, size_t N>
auto by_name(const T (&table)[N], const std::string &name, const char *what)
{
    for (const T &t : table)
        if (name == t.name)
            return t;
    throw py::value_error(std::string("unknown ") + what + ": " + name);
}

// Rounds up, so that a short time-out does not turn into zero: 0.2 gives 1 and 2.5 gives 3, while
// 0 stays 0.
int whole_seconds(double s) { return static_cast<int>(std::ceil(s)); }

// Refused settings name themselves; errno says why.
void check(bool ok, const char *setting)
{
    if (!ok)
        throw py::value_error(std::string("the handle refused the setting ") + setting + ": " +
                              std::strerror(errno));
}

}  // namespace

call_outcome outcome_of(qn_elem_t *result, qn_kind_t kind)
{
    // Ownership is taken first, so the tree is freed even if building the exception throws. The
    // raw pointer stays usable below because o.result keeps the tree alive.
    call_outcome o{Element::adopt(result), py::none()};
    if (kind != QN_KIND_PASSED) {
        const char *reason = qn_results_reason(result);
        // The result element goes into the exception too, so Python code can still look at the
        // reply of a failed call. A missing reason becomes an empty text.
        o.error = failure(kind, qn_results_errno(result), reason ? reason : "", py::cast(o.result));
    }
    return o;
}

// The transport name is looked up in the initialiser list, before the handle is opened, so an
// unknown name throws with nothing to clean up.
Server::Server(const std::string &host, py::object port, const std::string &transport,
               py::object user, py::object password, const std::string &server_type,
               std::pair<int, int> api_version, py::object timeout, py::object deadline,
               py::object max_reply_size, py::object ca_file, py::object ca_dir, py::object cert,
               py::object key, bool insecure, bool keep_alive)
    : host_(host), transport_(by_name(kTransports, transport, "transport").transport)
{
    s_ = qn_server_open(host.c_str(), api_version.first, api_version.second);
    if (!s_)
        raise_no_memory();
    try {
        configure(port, user, password, server_type, timeout, deadline, max_reply_size, ca_file,
                  ca_dir, cert, key, insecure, keep_alive);
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the handle has to be closed
        // here before the exception goes on.
        qn_server_close(s_);
        s_ = nullptr;
        throw;
    }
}

Server::~Server()
{
    // s_ is null after close(), so an explicitly closed handle is not closed a second time.
    if (s_)
        qn_server_close(s_);
}

qn_server_t *Server::claim(holder by)
{
    // Tested before busy_, so a closed handle is reported as closed whatever busy_ says.
    if (!s_)
        throw py::value_error("the server handle is closed");
    holder free = holder::none;
    // The exchange succeeds only from holder::none. When it fails, it writes the present holder
    // into `free`, which is how the messages below can tell a running ainvoke from another thread.
    if (busy_.compare_exchange_strong(free, by))
        return s_;
    if (free == holder::engine)
        throw std::runtime_error("the server handle is in use by a running ainvoke; "
                                 "open one handle per concurrent call");
    throw std::runtime_error("the server handle is in use by another thread; "
                             "open one handle per thread");
}

void Server::close()
{
    // Closing twice is allowed and does nothing, so a with block may end after an explicit
    // close().
    if (!s_)
        return;
    holder free = holder::none;
    // Claimed like a call, so that a handle in use is refused instead of being freed under the
    // call that holds it.
    if (!busy_.compare_exchange_strong(free, holder::thread))
        throw std::runtime_error(free == holder::engine
                                     ? "the server handle is in use by a running ainvoke"
                                     : "the server handle is in use by another thread");
    qn_server_close(s_);
    s_ = nullptr;
    busy_ = holder::none;
}

Element Server::request(const std::string &api, py::kwargs inputs)
{
    if (api.empty())
        throw py::value_error("invoke needs an API name");
    // The element owns the tree from the start, so an input that add_value() rejects with an
    // exception does not leak what was built so far.
    Element request = Element::adopt(qn_elem_new(api.c_str()));
    for (auto item : inputs) {
        std::string name = item.first.cast<std::string>();
        // Python keywords cannot hold a hyphen, so each underscore in an input's name becomes one:
        // max_records is sent as max-records. The API name itself is left as given.
        for (char &c : name)
            if (c == '_')
                c = '-';
        add_value(request.node(), name.c_str(), item.second);
    }
    return request;
}

Element Server::call(const Element &request)
{
    qn_elem_t *req = request.node();
    qn_server_t *s = claim(holder::thread);
    qn_elem_t *result;
    qn_kind_t kind;
    {
        // Declared before the unlocked scope and so destroyed after it: the interpreter lock is
        // back when the reading ends.
        tree_reading reading(request);
        py::gil_scoped_release unlocked;
        result = qn_server_invoke_elem(s, req);
        // Read while the handle is still claimed, since the kind belongs to the handle's last call
        // and another call could replace it after release().
        kind = qn_server_get_last_kind(s);
    }
    // The handle is free again before any Python exception is built; from here on only the result
    // and the saved kind are needed.
    release();
    call_outcome o = outcome_of(result, kind);
    if (!o.error.is_none())
        raise_error(o.error);
    return o.result;
}

void Server::configure(py::object port, py::object user, py::object password,
                       const std::string &server_type, py::object timeout, py::object deadline,
                       py::object max_reply_size, py::object ca_file, py::object ca_dir,
                       py::object cert, py::object key, bool insecure, bool keep_alive)
{
    // The two flags are independent: http has neither, https only tls, qlp only session, and qlps
    // both.
    const bool session =
        transport_ == QN_SERVER_TRANSPORT_QLP || transport_ == QN_SERVER_TRANSPORT_QLPS;
    const bool tls =
        transport_ == QN_SERVER_TRANSPORT_HTTPS || transport_ == QN_SERVER_TRANSPORT_QLPS;
    // The server type and the transport first: a session transport
    // drops the TLS settings, and HTTPS is chosen before a time-out.
    check(qn_server_set_server_type(s_, by_name(kServerTypes, server_type, "server type").type),
          "server_type");
    if (session) {
        if (port.is_none())
            throw py::value_error("the session protocol has no default port: give port");
        // The three calls share one setting name and stop at the first refusal, so an error about
        // "port" may also come from the transport or the host lookup.
        check(qn_server_set_transport_type(s_, transport_, nullptr) &&
                  qn_server_set_port(s_, port.cast<int>()) && qn_server_set_host_lookup(s_, 1),
              "port");
    } else {
        // Only http and https get here, so tls picks between their usual ports: 443 for https and
        // 80 for http. An explicit port is used as it is.
        const int p = port.is_none() ? (tls ? 443 : 80) : port.cast<int>();
        check(qn_server_set_transport(s_, transport_, nullptr, p), "port");
    }
    check(qn_server_set_caller_app_name(s_, "quilan-python"), "app name");
    // The c_text temporaries live until the end of the full expression, so their pointers hold for
    // the call but must not be kept beyond it.
    if (!user.is_none())
        check(qn_server_set_admin_user(s_, c_text(user).get(),
                                       password.is_none() ? "" : c_text(password).get()),
              "user");
    // Depends on the server type set above. The setting name carries the hint about the types,
    // because check() puts it into the message.
    if (keep_alive)
        check(qn_server_set_keep_alive(s_, 1), "keep_alive (server_type truvo or karva)");
    if (tls) {
        check(qn_server_set_server_cert_verification(s_, insecure ? 0 : 1), "insecure");
        if (!ca_file.is_none())
            check(qn_server_set_ca_certs(s_, c_text(ca_file).get()), "ca_file");
        if (!ca_dir.is_none())
            check(qn_server_set_ca_dir(s_, c_text(ca_dir).get()), "ca_dir");
        if (!cert.is_none()) {
            check(qn_server_set_client_cert_and_key(
                      s_, c_text(cert).get(), key.is_none() ? nullptr : c_text(key).get(), ""),
                  "cert");
            // Over HTTPS the certificate is the credential.
            if (transport_ == QN_SERVER_TRANSPORT_HTTPS)
                qn_server_set_style(s_, QN_STYLE_CERTIFICATE);
        }
    } else if (!ca_file.is_none() || !ca_dir.is_none() || !cert.is_none()) {
        // With http or qlp, a certificate or CA setting is an error, so the caller is not left
        // believing that the connection is encrypted.
        throw py::value_error("TLS settings need transport https or qlps");
    }
    // None counts as 0 for both. Leaving out timeout in Python gives 30.0 instead, the default set
    // in register_server().
    const double t = timeout.is_none() ? 0 : timeout.cast<double>();
    const double d = deadline.is_none() ? 0 : deadline.cast<double>();
    // Must come before the rounding: ceil turns -0.5 into zero, which would then pass as a valid
    // setting.
    if (t < 0 || d < 0)
        throw py::value_error("timeout and deadline cannot be negative");
    check(qn_server_set_timeout(s_, whole_seconds(t)), "timeout");
    // The deadline goes to the library in milliseconds, unlike the time-out in whole seconds: 1.5
    // becomes 1500, and 0.0004 rounds up to 1.
    check(qn_server_set_call_deadline(s_, static_cast<int>(std::ceil(d * 1000))), "deadline");
    if (!max_reply_size.is_none())
        check(qn_server_set_max_reply_size(s_, max_reply_size.cast<long>()), "max_reply_size");
}

void register_server(py::module_ &m)
{
    // Everything after host is keyword-only. __enter__ gives back the same Python object, since
    // pybind11 finds the instance already registered for that address, and __exit__ returns None,
    // so an exception raised in the with block goes on.
    py::class_<Server>(m, "Server", "A connection handle for one storage server.")
        .def(py::init<const std::string &, py::object, const std::string &, py::object, py::object,
                      const std::string &, std::pair<int, int>, py::object, py::object, py::object,
                      py::object, py::object, py::object, py::object, bool, bool>(),
             py::arg("host"), py::kw_only(), py::arg("port") = py::none(),
             py::arg("transport") = "https", py::arg("user") = py::none(),
             py::arg("password") = py::none(), py::arg("server_type") = "dorvan",
             py::arg("api_version") = std::make_pair(1, 0), py::arg("timeout") = 30.0,
             py::arg("deadline") = py::none(), py::arg("max_reply_size") = py::none(),
             py::arg("ca_file") = py::none(), py::arg("ca_dir") = py::none(),
             py::arg("cert") = py::none(), py::arg("key") = py::none(), py::arg("insecure") = false,
             py::arg("keep_alive") = false)
        .def("invoke", &Server::invoke, py::arg("api"),
             "Calls api with keyword inputs; the results element, or raises.")
        .def("invoke_elem", &Server::call, py::arg("element"),
             "Calls the API element (or a quilan root of several); the result, or raises.")
        .def_static("_request", &Server::request, py::arg("api"),
                    "The API element of api with keyword inputs.")
        .def("close", &Server::close, "Closes the handle and its kept connection.")
        .def("__enter__", [](Server &s) -> Server & { return s; })
        .def("__exit__", [](Server &s, py::args) { s.close(); })
        .def_property_readonly("host", &Server::host)
        .def_property_readonly("port", &Server::port)
        .def_property_readonly("closed", &Server::closed)
        .def("__repr__", &Server::repr);
}

}  // namespace qn_py
