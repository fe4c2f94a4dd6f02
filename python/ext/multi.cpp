// quilan._quilan._Multi: the library's non-blocking engine for one event
// loop (quilan/_aio.py drives it). The loop's thread adds calls, runs the
// engine with a time of 0 (it never waits then) when its descriptor is
// readable or its deadline is due, and gets from run() the outcome of each
// call that finished, by its id. The futures stay in Python, where the
// collector sees them: a future refers to its loop.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "quilan/multi.h"
#include "server.h"

namespace qn_py {

namespace {

class Multi {
public:
    Multi() : m_(qn_multi_new())
    {
        if (!m_)
            raise_no_memory();
    }
    ~Multi()
    {
        for (auto &item : calls_) {
            qn_multi_cancel(m_, item.second->call);
            item.second->server->release();
        }
        qn_multi_free(m_);
    }
    Multi(const Multi &) = delete;
    Multi &operator=(const Multi &) = delete;

    // Adds a call of element on server; the call's id, which run() hands
    // back with its outcome.
    uint64_t add(py::object server, const Element &element)
    {
        not_running();
        qn_elem_t *request = element.node();
        Server &srv = server.cast<Server &>();
        auto p = std::make_unique<pending>(this, ++last_id_, server, srv, element);
        qn_server_t *s = srv.claim(Server::holder::engine);
        qn_multi_call_t *call;
        {
            // Adding resolves a host name, or makes a call of the kinds
            // the engine does not drive as the blocking call would.
            running_ = true;
            py::gil_scoped_release unlocked;
            call = qn_multi_add(m_, s, request, &Multi::completed, p.get());
        }
        running_ = false;
        if (!call) {
            srv.release();
            raise_no_memory();
        }
        p->call = call;
        const uint64_t id = p->id;
        calls_.emplace(id, std::move(p));
        return id;
    }

    // Ends the call of id without an outcome; false when it is no longer
    // running.
    bool cancel(uint64_t id)
    {
        not_running();
        auto it = calls_.find(id);
        if (it == calls_.end())
            return false;
        qn_multi_cancel(m_, it->second->call);
        it->second->server->release();
        calls_.erase(it);
        return true;
    }

    // Does what can be done without waiting; the (id, result, error) of
    // each call that finished, error None for a passed one.
    py::list run()
    {
        not_running();
        {
            running_ = true;
            py::gil_scoped_release unlocked;
            qn_multi_run(m_, 0);
        }
        running_ = false;
        std::vector<finished> done = std::move(done_);
        done_.clear();
        // Every handle is free before an outcome is built: building one
        // may raise.
        std::vector<std::unique_ptr<pending>> ended;
        for (const finished &f : done) {
            auto it = calls_.find(f.p->id);
            it->second->server->release();
            ended.push_back(std::move(it->second));
            calls_.erase(it);
        }
        py::list out;
        for (size_t i = 0; i < done.size(); ++i) {
            try {
                call_outcome o = outcome_of(done[i].result, done[i].kind);
                out.append(py::make_tuple(ended[i]->id, py::cast(o.result), o.error));
            } catch (py::error_already_set &e) {
                // Memory ran out making the outcome: the call fails with it.
                out.append(py::make_tuple(ended[i]->id, py::none(), e.value()));
            }
        }
        return out;
    }

    int running() const { return qn_multi_running(m_); }
    int fd() const { return qn_multi_fd(m_); }
    int timeout() const { return qn_multi_timeout(m_); }

private:
    // A running call: its handle and request kept alive and the request
    // marked as read while it runs.
    struct pending {
        pending(Multi *owner, uint64_t id, py::object server_object, Server &srv,
                const Element &element)
            : owner(owner), id(id), server_object(std::move(server_object)), server(&srv),
              request(element), reading(request)
        {}
        Multi *owner;
        uint64_t id;
        py::object server_object;
        Server *server;
        Element request;
        tree_reading reading;
        qn_multi_call_t *call = nullptr;
    };
    // A completion, gathered without the interpreter lock.
    struct finished {
        pending *p;
        qn_elem_t *result;
        qn_kind_t kind;
    };

    static void completed(qn_multi_call_t *, const qn_multi_done_t *done, void *user)
    {
        auto *p = static_cast<pending *>(user);
        p->owner->done_.push_back({p, done->result, done->kind});
    }

    // The engine is the loop thread's: a second entry while it runs
    // without the interpreter lock is refused.
    void not_running() const
    {
        if (running_)
            throw std::runtime_error("the engine is in use by another thread");
    }

    qn_multi_t *m_;
    std::unordered_map<uint64_t, std::unique_ptr<pending>> calls_;
    std::vector<finished> done_;
    uint64_t last_id_ = 0;
    bool running_ = false;
};

}  // namespace

void register_multi(py::module_ &m)
{
    py::class_<Multi>(m, "_Multi", "The non-blocking engine of one event loop.")
        .def(py::init<>())
        .def("add", &Multi::add, py::arg("server"), py::arg("element"))
        .def("cancel", &Multi::cancel, py::arg("id"))
        .def("run", &Multi::run)
        .def_property_readonly("running", &Multi::running)
        .def_property_readonly("fd", &Multi::fd)
        .def("timeout", &Multi::timeout);
}

}  // namespace qn_py
