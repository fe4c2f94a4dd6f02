// The benchmark sections, each printing its own figures.
#ifndef QUILAN_BENCH_SECTIONS_H
#define QUILAN_BENCH_SECTIONS_H

namespace bench {

void run_parse();
void run_write();
void run_tree();
void run_memory(const char *self);
void run_dispatch();
void run_rpc(const char *serve_binary);
void run_server(const char *serve_binary);
void run_fanout();
void run_multi(const char *serve_binary);

// Child-process entry of the memory section.
int memory_child(int argc, char **argv);

}  // namespace bench

#endif
