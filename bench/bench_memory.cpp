// Peak resident size while parsing the 100 MB reply from a loopback socket,
// in a fresh child process that never holds the body, against the size of
// the tree it builds.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "docgen.h"
#include "harness.h"
#include "loopback.h"
#include "platform/ssock.h"
#include "quilan/reply.h"
#include "sections.h"
#include "tree_bytes.h"

namespace bench {
namespace {

// "VmRSS" or "VmHWM" of this process in bytes.
long status_kb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb;
}

}  // namespace

int memory_child(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const int port = std::atoi(argv[2]);
    const long len = std::atol(argv[3]);
    xml_global_init();
    const int fd = connect_loopback(port);
    if (fd < 0)
        return 3;
    ssock_t *sock = ssock_new_fd(fd, 30000);
    xml_ctx *ctx = xml_create();
    const long base = status_kb("VmRSS");
    xml_parse(sock, ctx, static_cast<int>(len));
    const long peak = status_kb("VmHWM");
    size_t payload = 0;
    const size_t tree = ctx->elemStack[0].elem ? tree_bytes(ctx->elemStack[0].elem, &payload) : 0;
    std::printf("%ld %ld %zu %zu %d\n", base, peak, tree, payload, ctx->parse_error ? 1 : 0);
    xml_release(ctx);
    ssock_delete(sock);
    return 0;
}

void run_memory(const char *self)
{
    const std::string doc = make_reply(100000000);
    section("memory while parsing the " + std::to_string(doc.size() / 1000000) +
            " MB reply from a socket (child process)");
    int port = 0;
    const int lst = listen_loopback(&port);
    if (lst < 0) {
        note("cannot listen on loopback; skipped");
        return;
    }
    std::thread server([&] {
        int c = accept(lst, nullptr, nullptr);
        if (c >= 0) {
            write_all(c, doc.data(), doc.size());
            close(c);
        }
    });
    const std::string cmd = std::string(self) + " --memory-child " + std::to_string(port) + " " +
                            std::to_string(doc.size());
    FILE *p = popen(cmd.c_str(), "r");
    long base = 0, peak = 0;
    size_t tree = 0, payload = 0;
    int err = 1;
    const int got =
        p ? std::fscanf(p, "%ld %ld %zu %zu %d", &base, &peak, &tree, &payload, &err) : 0;
    if (p)
        pclose(p);
    server.join();
    close(lst);
    if (got != 5 || err) {
        note("child failed to parse the reply");
        return;
    }
    const double grown = static_cast<double>(peak - base) * 1024.0;
    row("tree size (allocated blocks)", static_cast<double>(tree) / 1e6, "MB");
    row("tree payload (node structs and texts)", static_cast<double>(payload) / 1e6, "MB");
    row("peak resident growth while parsing", grown / 1e6, "MB", grown / static_cast<double>(tree),
        "of the tree size");
    note("target: peak growth <= 1.50x the tree size (lower is better); body never held whole");
}

}  // namespace bench
