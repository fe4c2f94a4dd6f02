// The xmlrpc-c reference: an Abyss server thread with one method that
// lists volumes, listening on a socket bound here to 127.0.0.1, and a
// synchronous client (curl transport, one client object so its connection
// is kept alive) calling it. Request and reply documents are sized to the
// ones of the call they are compared with.
#include "xmlrpc_peer.h"

#ifdef QN_BENCH_XMLRPC

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include "harness.h"
#include "loopback.h"

namespace bench {
namespace {

// What the measuring child hands back to the benchmark.
struct outcome {
    double rate = 0;
    char failure[256] = {};
};

// The reply: `volumes` volumes, the last one with a comment of `pad`
// characters that brings the document to the wanted size.
struct reply_shape {
    int volumes = 1;
    size_t pad = 0;
};
reply_shape g_shape;

xmlrpc_value *build_list(xmlrpc_env *env, const reply_shape &shape)
{
    xmlrpc_value *list = xmlrpc_array_new(env);
    const std::string comment(shape.pad, 'x');
    for (int i = 0; i < shape.volumes && !env->fault_occurred; ++i) {
        const std::string name = "bench_volume_" + std::to_string(i);
        xmlrpc_value *v = xmlrpc_build_value(env, "{s:s,s:s,s:s,s:i}", "name", name.c_str(), "size",
                                             "1073741824", "state", "online", "snapshots", 0);
        if (!env->fault_occurred && i == shape.volumes - 1) {
            xmlrpc_value *c = xmlrpc_string_new(env, comment.c_str());
            xmlrpc_struct_set_value(env, v, "comment", c);
            xmlrpc_DECREF(c);
        }
        if (env->fault_occurred)
            break;
        xmlrpc_array_append_item(env, list, v);
        xmlrpc_DECREF(v);
    }
    return list;
}

xmlrpc_value *volume_list(xmlrpc_env *env, xmlrpc_value *, void *, void *)
{
    return build_list(env, g_shape);
}

// Size of the methodResponse document carrying the reply of `shape`.
size_t response_size(xmlrpc_env *env, const reply_shape &shape)
{
    xmlrpc_mem_block *out = xmlrpc_mem_block_new(env, 0);
    xmlrpc_value *list = build_list(env, shape);
    xmlrpc_serialize_response(env, out, list);
    const size_t n = XMLRPC_MEMBLOCK_SIZE(char, out);
    xmlrpc_DECREF(list);
    xmlrpc_mem_block_free(out);
    return n;
}

// Size of the methodCall document with one string parameter.
size_t call_size(xmlrpc_env *env, const std::string &param)
{
    xmlrpc_mem_block *out = xmlrpc_mem_block_new(env, 0);
    xmlrpc_value *params = xmlrpc_build_value(env, "(s)", param.c_str());
    xmlrpc_serialize_call(env, out, "volume.list", params);
    const size_t n = XMLRPC_MEMBLOCK_SIZE(char, out);
    xmlrpc_DECREF(params);
    xmlrpc_mem_block_free(out);
    return n;
}

// The most volumes that fit in reply_bytes, padded up to it.
reply_shape shape_for(xmlrpc_env *env, size_t reply_bytes)
{
    reply_shape s;
    while (s.volumes < 1000) {
        const reply_shape more{s.volumes + 1, 0};
        if (response_size(env, more) > reply_bytes)
            break;
        s = more;
    }
    const size_t base = response_size(env, s);
    s.pad = reply_bytes > base ? reply_bytes - base : 0;
    return s;
}

void fail(outcome &out, const char *what, const xmlrpc_env &env)
{
    std::snprintf(out.failure, sizeof out.failure, "%s: %s", what,
                  env.fault_occurred && env.fault_string ? env.fault_string : "failed");
}

// Calls per second of the client calling for about `seconds`, after one
// untimed call that opens the connection.
void run_client(outcome &out, int port, const std::string &param, double seconds)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_client_setup_global_const(&env);
    xmlrpc_clientparms cparms = {};
    cparms.transport = "curl";
    xmlrpc_client *client = nullptr;
    xmlrpc_client_create(&env, XMLRPC_CLIENT_NO_FLAGS, "quilan-bench", "1.0", &cparms,
                         XMLRPC_CPSIZE(transport), &client);
    if (env.fault_occurred) {
        fail(out, "xmlrpc-c client", env);
    } else {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
        auto call = [&] {
            xmlrpc_value *result = nullptr;
            xmlrpc_client_call2f(&env, client, url.c_str(), "volume.list", &result, "(s)",
                                 param.c_str());
            if (result)
                xmlrpc_DECREF(result);
            return !env.fault_occurred;
        };
        bool ok = call();
        long calls = 0;
        const double t0 = now();
        while (ok && now() - t0 < seconds) {
            ok = call();
            ++calls;
        }
        const double elapsed = now() - t0;
        if (ok)
            out.rate = static_cast<double>(calls) / elapsed;
        else
            fail(out, "xmlrpc-c call", env);
        xmlrpc_client_destroy(client);
    }
    xmlrpc_client_teardown_global_const();
    xmlrpc_env_clean(&env);
}

outcome measure(double seconds, size_t request_bytes, size_t reply_bytes)
{
    outcome out;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    g_shape = shape_for(&env, reply_bytes);
    const size_t envelope = call_size(&env, "");
    const std::string param(request_bytes > envelope + 1 ? request_bytes - envelope : 1, 'v');

    xmlrpc_server_abyss_global_init(&env);
    xmlrpc_registry *registry = xmlrpc_registry_new(&env);
    xmlrpc_method_info3 info = {};
    info.methodName = "volume.list";
    info.methodFunction = volume_list;
    xmlrpc_registry_add_method3(&env, registry, &info);
    int port = 0;
    const int fd = env.fault_occurred ? -1 : listen_loopback(&port);
    if (env.fault_occurred || fd < 0) {
        fail(out, "xmlrpc-c registry or socket", env);
        if (registry)
            xmlrpc_registry_free(registry);
        xmlrpc_env_clean(&env);
        return out;
    }

    xmlrpc_server_abyss_parms parms = {};
    parms.registryP = registry;
    parms.keepalive_timeout = 15;
    parms.keepalive_max_conn = 1000000;
    parms.socket_bound = 1;
    parms.socket_handle = fd;
    xmlrpc_server_abyss_t *server = nullptr;
    xmlrpc_server_abyss_create(&env, &parms, XMLRPC_APSIZE(socket_handle), &server);
    if (env.fault_occurred) {
        fail(out, "xmlrpc-c server", env);
    } else {
        std::thread runner([server] {
            xmlrpc_env e;
            xmlrpc_env_init(&e);
            xmlrpc_server_abyss_run_server(&e, server);
            xmlrpc_env_clean(&e);
        });
        run_client(out, port, param, seconds);
        xmlrpc_server_abyss_terminate(&env, server);
        runner.join();
        xmlrpc_server_abyss_destroy(server);
    }
    close(fd);
    xmlrpc_registry_free(registry);
    xmlrpc_server_abyss_global_term();
    xmlrpc_env_clean(&env);
    return out;
}

}  // namespace

// Measured in a child process with a time limit, so that a reference that
// misbehaves cannot stop the benchmark; why it failed is printed as a note.
double xmlrpc_rate(double seconds, size_t request_bytes, size_t reply_bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(seconds) + 10);
        const outcome r = measure(seconds, request_bytes, reply_bytes);
        _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    outcome r;
    const bool got = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got) {
        r = outcome{};
        if (WIFSIGNALED(status))
            std::snprintf(r.failure, sizeof r.failure, "measuring process ended by signal %d",
                          WTERMSIG(status));
        else
            std::snprintf(r.failure, sizeof r.failure, "measuring process gave no result");
    }
    r.failure[sizeof r.failure - 1] = '\0';
    if (r.failure[0])
        note(std::string("xmlrpc-c reference: ") + r.failure);
    return r.rate;
}

}  // namespace bench

#else

namespace bench {
double xmlrpc_rate(double, size_t, size_t) { return 0; }
}  // namespace bench

#endif
