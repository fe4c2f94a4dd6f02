// quilan-admin's output: one host's text and the lines of several hosts.
#include "report.h"

namespace admin {
namespace {

constexpr char kTool[] = "quilan-admin";

std::string figures_text(const figure_list &f, const char *indent)
{
    std::string s;
    for (const auto &[name, value] : f)
        s += indent + name + "=" + value + "\n";
    return s;
}

void print_host_lines(FILE *out, const appliance_host &h, const outcome &o)
{
    const std::string label = h.label();
    if (!o.passed()) {
        std::string reason = o.reason;
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        for (char &c : reason)
            if (c == '\n')
                c = ' ';
        std::fprintf(out, "%s\tFAILED\t%s\n", label.c_str(), reason.c_str());
        return;
    }
    const std::string text = output_text(o);
    size_t at = 0;
    do {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        std::fprintf(out, "%s\tOK\t%s\n", label.c_str(), line.c_str());
        at = end == std::string::npos ? text.size() : end + 1;
    } while (at < text.size());
}

}  // namespace

std::string output_text(const outcome &o)
{
    switch (o.form) {
        case output_form::none: return "";
        case output_form::value: return o.text + "\n";
        case output_form::text: return o.text;
        case output_form::list: {
            std::string s;
            for (const std::string &item : o.items)
                s += item + "\n";
            return s;
        }
        case output_form::figures: return figures_text(o.figures, "");
        case output_form::tables: {
            std::string s;
            for (size_t i = 0; i < o.tables.size(); i++)
                s += "[" + std::to_string(i) + "]\n" + figures_text(o.tables[i], "  ");
            return s;
        }
    }
    return "";
}

void print_outcomes(FILE *out, const std::vector<appliance_host> &hosts,
                    const std::vector<outcome> &outcomes)
{
    for (size_t i = 0; i < hosts.size(); i++) {
        const appliance_host &h = hosts[i];
        const outcome &o = outcomes[i];
        if (hosts.size() > 1)
            print_host_lines(out, h, o);
        else if (o.passed())
            std::fputs(output_text(o).c_str(), out);
        else
            std::fprintf(stderr, "%s: %s: %s (%d)\n", kTool, h.label().c_str(), o.reason.c_str(),
                         o.code);
    }
}

}  // namespace admin
