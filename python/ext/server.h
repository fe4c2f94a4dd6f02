// quilan.Server: a connection handle, held by one call at a time, either a
// blocking call on some thread or a call of an event loop's engine.
#ifndef QN_PY_SERVER_H
#define QN_PY_SERVER_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>
#include <utility>

#include "element.h"
#include "quilan/client.h"

namespace qn_py {

namespace py = pybind11;

// What a finished call gave: its result element and, for a failed call,
// the exception its kind raises (None when it passed).
struct call_outcome {
    Element result;
    py::object error;
};

// The outcome of a call's result (owned from here on) and kind, the same
// for the blocking call and the engine's.
call_outcome outcome_of(qn_elem_t *result, qn_kind_t kind);

class Server {
public:
    // Who holds the handle.
    enum class holder {
        none,
        thread,
        engine
    };

    Server(const std::string &host, py::object port, const std::string &transport, py::object user,
           py::object password, const std::string &server_type, std::pair<int, int> api_version,
           py::object timeout, py::object deadline, py::object max_reply_size, py::object ca_file,
           py::object ca_dir, py::object cert, py::object key, bool insecure, bool keep_alive);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void close();
    // The API element of api with keyword inputs.
    static Element request(const std::string &api, py::kwargs inputs);
    Element invoke(const std::string &api, py::kwargs inputs) { return call(request(api, inputs)); }
    Element call(const Element &request);

    // The handle for a call by `by`; ValueError when closed, RuntimeError
    // when another call holds it. release() gives it back.
    qn_server_t *claim(holder by);
    void release() { busy_ = holder::none; }

    py::str repr() const
    {
        return py::str("<quilan.Server " + host_ + (s_ ? "" : " closed") + ">");
    }
    const std::string &host() const { return host_; }
    int port() const { return s_ ? qn_server_get_port(s_) : 0; }
    bool closed() const { return s_ == nullptr; }

private:
    void configure(py::object port, py::object user, py::object password,
                   const std::string &server_type, py::object timeout, py::object deadline,
                   py::object max_reply_size, py::object ca_file, py::object ca_dir,
                   py::object cert, py::object key, bool insecure, bool keep_alive);

    std::string host_;
    qn_server_transport_t transport_;
    qn_server_t *s_ = nullptr;
    std::atomic<holder> busy_{holder::none};
};

}  // namespace qn_py

#endif
