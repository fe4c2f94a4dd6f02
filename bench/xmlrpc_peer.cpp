// The xmlrpc-c reference: an Abyss server thread with one method that
// lists volumes, and a client (curl transport, one client object so its
// connection is reused) calling it.
#include "xmlrpc_peer.h"

#ifdef QN_BENCH_XMLRPC

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include "harness.h"

namespace bench {
namespace {

int g_volumes = 4;

xmlrpc_value *volume_list(xmlrpc_env *env, xmlrpc_value *, void *, void *)
{
    xmlrpc_value *list = xmlrpc_array_new(env);
    for (int i = 0; i < g_volumes && !env->fault_occurred; ++i) {
        const std::string name = "bench_volume_" + std::to_string(i);
        xmlrpc_value *v = xmlrpc_build_value(env, "{s:s,s:s,s:s,s:i}", "name", name.c_str(),
                                             "size", "1073741824", "state", "online",
                                             "snapshots", 0);
        if (env->fault_occurred)
            break;
        xmlrpc_array_append_item(env, list, v);
        xmlrpc_DECREF(v);
    }
    return list;
}

}  // namespace

namespace {

double measure(double seconds, size_t request_bytes, size_t reply_bytes)
{
    // About 250 bytes of XML-RPC per listed volume, 150 of envelope.
    g_volumes = reply_bytes > 400 ? static_cast<int>((reply_bytes - 150) / 250) : 1;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_global_init(&env);
    xmlrpc_registry *registry = xmlrpc_registry_new(&env);
    xmlrpc_method_info3 info = {};
    info.methodName = "volume.list";
    info.methodFunction = volume_list;
    xmlrpc_registry_add_method3(&env, registry, &info);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen);
    close(fd);  // a free port for the server to take
    fd = -1;
    const int port = ntohs(a.sin_port);

    xmlrpc_server_abyss_parms parms = {};
    parms.registryP = registry;
    parms.port_number = static_cast<unsigned int>(port);
    parms.keepalive_timeout = 15;
    parms.keepalive_max_conn = 1000000;
    xmlrpc_server_abyss_t *server = nullptr;
    xmlrpc_server_abyss_create(&env, &parms, XMLRPC_APSIZE(keepalive_max_conn), &server);
    if (env.fault_occurred) {
        if (std::getenv("QN_BENCH_VERBOSE"))
            std::fprintf(stderr, "xmlrpc-c server: %s\n", env.fault_string);
        xmlrpc_env_clean(&env);
        return 0;
    }
    std::thread runner([server] {
        xmlrpc_env e;
        xmlrpc_env_init(&e);
        xmlrpc_server_abyss_run_server(&e, server);
        xmlrpc_env_clean(&e);
    });

    xmlrpc_client_setup_global_const(&env);
    xmlrpc_clientparms cparms = {};
    cparms.transport = "curl";
    xmlrpc_client *client = nullptr;
    xmlrpc_client_create(&env, XMLRPC_CLIENT_NO_FLAGS, "quilan-bench", "1.0", &cparms,
                         XMLRPC_CPSIZE(transport), &client);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
    const std::string param(request_bytes > 200 ? request_bytes - 150 : 50, 'v');
    double rate = 0;
    if (!env.fault_occurred) {
        long calls = 0;
        bool ok = true;
        double t0 = 0;
        for (int warm = 1; ok; warm = 0) {
            xmlrpc_value *result = nullptr;
            xmlrpc_client_call2f(&env, client, url.c_str(), "volume.list", &result, "(s)",
                                 param.c_str());
            ok = !env.fault_occurred;
            if (result)
                xmlrpc_DECREF(result);
            if (warm) {
                t0 = now();
                continue;
            }
            ++calls;
            if (now() - t0 >= seconds)
                break;
        }
        if (ok)
            rate = static_cast<double>(calls) / (now() - t0);
        else if (std::getenv("QN_BENCH_VERBOSE"))
            std::fprintf(stderr, "xmlrpc-c call: %s\n", env.fault_string);
        xmlrpc_client_destroy(client);
    }
    xmlrpc_client_teardown_global_const();
    xmlrpc_env_clean(&env);
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_terminate(&env, server);
    runner.join();
    xmlrpc_server_abyss_destroy(server);
    xmlrpc_registry_free(registry);
    xmlrpc_server_abyss_global_term();
    xmlrpc_env_clean(&env);
    return rate;
}

}  // namespace

// Measured in a child process with a time limit, so that a reference that
// misbehaves cannot stop the benchmark.
double xmlrpc_rate(double seconds, size_t request_bytes, size_t reply_bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(seconds) + 10);
        const double r = measure(seconds, request_bytes, reply_bytes);
        if (write(fds[1], &r, sizeof r) != sizeof r)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double r = 0;
    if (read(fds[0], &r, sizeof r) != sizeof r)
        r = 0;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return r;
}

}  // namespace bench

#else

namespace bench {
double xmlrpc_rate(double, size_t, size_t) { return 0; }
}  // namespace bench

#endif
