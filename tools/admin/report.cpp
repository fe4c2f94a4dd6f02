// quilan-admin's output: one host's text, the lines of several hosts, and
// the JSON objects of any number of hosts.
#include "report.h"

#include "json_text.h"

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

// ---- Several hosts as text -------------------------------------------------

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

// ---- JSON --------------------------------------------------------------------

void append_figures(std::string &j, const figure_list &f)
{
    j += '{';
    for (size_t i = 0; i < f.size(); i++) {
        if (i)
            j += ',';
        qn_tools::json_string_append(j, f[i].first);
        j += ':';
        qn_tools::json_string_append(j, f[i].second);
    }
    j += '}';
}

void append_output(std::string &j, const outcome &o)
{
    if (!o.passed()) {
        j += "null";
        return;
    }
    switch (o.form) {
        case output_form::none: j += "\"\""; break;
        case output_form::value:
        case output_form::text: qn_tools::json_string_append(j, o.text); break;
        case output_form::list:
            j += '[';
            for (size_t i = 0; i < o.items.size(); i++) {
                if (i)
                    j += ',';
                qn_tools::json_string_append(j, o.items[i]);
            }
            j += ']';
            break;
        case output_form::figures: append_figures(j, o.figures); break;
        case output_form::tables:
            j += '[';
            for (size_t i = 0; i < o.tables.size(); i++) {
                if (i)
                    j += ',';
                append_figures(j, o.tables[i]);
            }
            j += ']';
            break;
    }
}

std::string json_line(const appliance_host &h, const outcome &o)
{
    std::string j = "{\"host\":";
    qn_tools::json_string_append(j, h.name);
    j += ",\"port\":" + std::to_string(h.port);
    j += o.passed() ? ",\"outcome\":\"ok\"" : ",\"outcome\":\"failed\"";
    j += ",\"kind\":";
    qn_tools::json_string_append(j, qn_kind_name(o.kind));
    j += ",\"reason\":";
    qn_tools::json_string_append(j, o.reason);
    j += ",\"output\":";
    append_output(j, o);
    return j + "}\n";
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

void print_outcomes(FILE *out, output_format format, const std::vector<appliance_host> &hosts,
                    const std::vector<outcome> &outcomes)
{
    for (size_t i = 0; i < hosts.size(); i++) {
        const appliance_host &h = hosts[i];
        const outcome &o = outcomes[i];
        if (format == output_format::json)
            std::fputs(json_line(h, o).c_str(), out);
        else if (hosts.size() > 1)
            print_host_lines(out, h, o);
        else if (o.passed())
            std::fputs(output_text(o).c_str(), out);
        else
            std::fprintf(stderr, "%s: %s: %s (%d)\n", kTool, h.label().c_str(), o.reason.c_str(),
                         o.code);
    }
}

}  // namespace admin
