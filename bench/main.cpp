// quilan-bench: the library against its references on the same inputs.
// Usage: quilan-bench [--serve PATH] [--python PATH] [section ...];
// sections: parse write tree memory dispatch rpc server server-attack
// fanout multi python (all by default).
#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "quilan/reply.h"
#include "sections.h"

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--memory-child") == 0)
        return bench::memory_child(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--invoke-rate") == 0)
        return bench::invoke_rate_child(argc, argv);
    const char *serve = nullptr;
    const char *python = nullptr;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc)
            serve = argv[++i];
        else if (std::strcmp(argv[i], "--python") == 0 && i + 1 < argc)
            python = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    bench::set_wanted(static_cast<int>(rest.size()), rest.data());
    xml_global_init();
    std::printf("quilan-bench: higher is better unless said otherwise; ratio = ours / reference\n");
    if (bench::wanted("parse"))
        bench::run_parse();
    if (bench::wanted("write"))
        bench::run_write();
    if (bench::wanted("tree"))
        bench::run_tree();
    if (bench::wanted("memory"))
        bench::run_memory(argv[0]);
    if (bench::wanted("dispatch"))
        bench::run_dispatch();
    if (bench::wanted("rpc"))
        bench::run_rpc(serve);
    if (bench::wanted("server"))
        bench::run_server(serve);
    if (bench::wanted("server-attack"))
        bench::run_server_attack(serve);
    if (bench::wanted("fanout"))
        bench::run_fanout();
    if (bench::wanted("multi"))
        bench::run_multi(serve);
    if (bench::wanted("python"))
        bench::run_python(argv[0], serve, python);
    xml_global_free();
    return 0;
}
