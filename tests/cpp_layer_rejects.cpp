// Compiled, not run, by the cpp_layer_rejects_* tests: without a QN_CASE_*
// macro it is the control and must compile; with one it adds a single call
// that the C++ layer must refuse at compile time (tests/CMakeLists.txt
// names the expected diagnostic of each case).
#include <string>
#include <string_view>

#include "quilan/quilan.hpp"

namespace {

struct Opaque {
    int v;
};

[[maybe_unused]] void calls(quilan::Server &s, quilan::ElemRef e)
{
    const std::string text = "t";
    signed char sc = -1;
    unsigned char uc = 1;
    s.invoke("api", "a", "lit", "b", text, "c", std::string_view(text), "d", sc, "e", uc, "f",
             short{1}, "g", 1u, "h", 1L, "i", 1ULL, "j", true, "k", 1.5);
    e.add("a", 1LL);
    e.add(text, 1.5);

#if defined(QN_CASE_invoke_struct)
    s.invoke("api", "a", Opaque{1});
#elif defined(QN_CASE_add_struct)
    e.add("a", Opaque{1});
#elif defined(QN_CASE_add_char)
    e.add("a", 'y');
#elif defined(QN_CASE_add_float)
    e.add("a", 1.5f);
#elif defined(QN_CASE_add_pointer)
    int n = 0;
    e.add("a", &n);
#elif defined(QN_CASE_invoke_odd)
    s.invoke("api", "a");
#elif defined(QN_CASE_invoke_name_not_text)
    s.invoke("api", 1, 2);
#endif
}

}  // namespace
