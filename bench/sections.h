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
void run_server_attack(const char *serve_binary);
void run_fanout();
// python: an interpreter with the package installed, or null; self: this
// program, for its --invoke-rate child.
void run_python(const char *self, const char *serve_binary, const char *python);
void run_multi(const char *serve_binary);

// Child-process entry of the memory section.
int memory_child(int argc, char **argv);
// Child-process entry of the Python section: the C library's keep-alive
// call rate (--invoke-rate PORT USER).
int invoke_rate_child(int argc, char **argv);

}  // namespace bench

#endif
