// Reading or building the request, with the place of a syntax error in a
// request file, and counting the calls of a batch left unrun.
#include "request.h"

#include <libxml/parser.h>

#include <cstring>

#include "cli.h"
#include "quilan/quilan.hpp"

namespace invoke {
namespace {

// "NAME:LINE:COLUMN: MESSAGE" from libxml2 for text that does not parse;
// empty when libxml2 takes it (the library's reader is stricter).
std::string locate_error(const std::string &text, const std::string &name)
{
    xmlParserCtxtPtr ctx = xmlNewParserCtxt();
    if (!ctx)
        return "";
    // No network, no external DTD, no entity expanded, nothing printed.
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctx, text.data(), static_cast<int>(text.size()), name.c_str(), nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    std::string where;
    if (const xmlError *e = xmlCtxtGetLastError(ctx); e && e->code != XML_ERR_OK) {
        std::string message = e->message ? e->message : "not well-formed";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        where =
            name + ":" + std::to_string(e->line) + ":" + std::to_string(e->int2) + ": " + message;
    }
    if (doc)
        xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctx);
    return where;
}

// Keeps the library's messages (its reader explains a refusal on standard
// error) while the request is read, to be told with the file's name.
void keep_message(void *data, const char *message)
{
    auto *kept = static_cast<std::string *>(data);
    if (kept->empty())
        *kept = message;
}

size_t element_children(const qn_elem_t *e, const char *name)
{
    size_t n = 0;
    for (const qn_elem_t *c = e->children; c; c = c->next)
        n += !name || (c->name && std::strcmp(c->name, name) == 0);
    return n;
}

}  // namespace

qn_elem_t *build_request(const options &opt, std::string *err)
{
    if (!opt.request_file.empty()) {
        std::string text;
        if (!qn_tools::read_input(opt.request_file, &text)) {
            *err = "cannot read " + opt.request_file;
            return nullptr;
        }
        std::string message;
        qn_set_message_handler(keep_message, &message);
        qn_elem_t *e = qn_vorn_get_elem_from_raw_xmlinput(text.c_str());
        qn_set_message_handler(nullptr, nullptr);
        if (!e) {
            *err = locate_error(text, opt.request_file);
            if (err->empty())
                *err = opt.request_file + ": " +
                       (message.empty() ? "no element in the request" : message);
        }
        return e;
    }
    quilan::Elem req(opt.api.c_str());
    if (!req) {
        *err = "out of memory";
        return nullptr;
    }
    for (size_t i = 0; i + 1 < opt.pairs.size(); i += 2)
        if (!req.add(opt.pairs[i].c_str(), opt.pairs[i + 1])) {
            *err = "bad input name: " + opt.pairs[i];
            return nullptr;
        }
    return req.release();
}

long calls_not_run(const qn_elem_t *request, const qn_elem_t *result)
{
    if (!request->name || std::strcmp(request->name, "quilan") != 0)
        return 0;
    const size_t sent = element_children(request, nullptr);
    // The library hands back the one result of a reply that holds one.
    const bool single = result->name && std::strcmp(result->name, "results") == 0;
    const size_t answered = single ? 1 : element_children(result, "results");
    return sent > answered ? static_cast<long>(sent - answered) : 0;
}

}  // namespace invoke
