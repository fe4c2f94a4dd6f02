// The appliance admin servlet: the request document read with libxml2, each
// command run on the model, and the reply document built as it goes.
#include "appliance_servlet.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <quilan/export.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "appliance_stats.h"
#include "../common/xml_text.h"

namespace serve {
namespace {

struct doc_free {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

std::string take(xmlChar *text)
{
    if (text == nullptr)
        return std::string();
    std::string s(reinterpret_cast<const char *>(text));
    xmlFree(text);
    return s;
}

bool named(const xmlNode *n, const char *name)
{
    return n != nullptr && n->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

bool has_attr(const xmlNode *n, const char *name)
{
    return xmlHasProp(const_cast<xmlNode *>(n), reinterpret_cast<const xmlChar *>(name)) != nullptr;
}

std::string attr(const xmlNode *n, const char *name)
{
    return take(xmlGetProp(const_cast<xmlNode *>(n), reinterpret_cast<const xmlChar *>(name)));
}

std::string content(const xmlNode *n) { return take(xmlNodeGetContent(n)); }

// The first element child named `name`, or null.
const xmlNode *child(const xmlNode *n, const char *name)
{
    for (const xmlNode *c = n->children; c != nullptr; c = c->next)
        if (named(c, name))
            return c;
    return nullptr;
}

class reply_builder {
public:
    void passed(std::string_view inner = {})
    {
        body_ += "<results status='passed'";
        if (inner.empty()) {
            body_ += "/>";
            return;
        }
        body_ += ">";
        body_ += inner;
        body_ += "</results>";
    }
    void passed_value(std::string_view value)
    {
        std::string inner = "<value>";
        qn_tools::xml_escape_append(inner, value);
        inner += "</value>";
        passed(inner);
    }
    void failed(std::string_view reason, std::string_view detail = {})
    {
        body_ += "<results status='failed' reason='";
        qn_tools::xml_escape_append(body_, reason);
        body_ += "'";
        if (detail.empty()) {
            body_ += "/>";
            return;
        }
        body_ += "><detail>";
        qn_tools::xml_escape_append(body_, detail);
        body_ += "</detail></results>";
    }
    void report(const outcome &o)
    {
        if (o.ok)
            passed();
        else
            failed(o.reason);
    }
    std::string document() const
    {
        return "<?xml version='1.0' encoding='UTF-8' ?>\n<quilan version='1.0' xmlns='" +
               std::string(JV_API_NAMESPACE_URI) + "'>" + body_ + "</quilan>";
    }

private:
    std::string body_;
};

bool read_only_command(std::string_view name)
{
    return name == "show" || name == "file_read" || name == "list" || name == "clone" ||
           name == "stats";
}

// The name attribute of the command's first child element `what`, or
// false when there is none.
bool child_name(const xmlNode *cmd, const char *what, const char *attr_name, std::string *out)
{
    const xmlNode *c = child(cmd, what);
    if (c == nullptr || !has_attr(c, attr_name))
        return false;
    *out = attr(c, attr_name);
    return true;
}

bool parse_stats(const xmlNode *cmd, stats_query *q, std::string *why)
{
    q->name = attr(cmd, "name");
    q->type = attr(cmd, "type");
    if (const xmlNode *a = child(cmd, "attributes")) {
        if (has_attr(a, "sort")) {
            q->has_sort = true;
            q->sort = attr(a, "sort");
        }
        if (has_attr(a, "limit")) {
            std::string l = attr(a, "limit");
            errno = 0;
            char *end = nullptr;
            q->limit = std::strtol(l.c_str(), &end, 10);
            if (l.empty() || errno != 0 || *end != '\0' || q->limit < 0) {
                *why = "Invalid limit: " + l;
                return false;
            }
        }
        for (const xmlNode *c = a->children; c != nullptr; c = c->next)
            if (named(c, "attribute"))
                q->attributes.push_back(attr(c, "name"));
    }
    if (const xmlNode *s = child(cmd, "selection")) {
        for (const xmlNode *c = s->children; c != nullptr; c = c->next)
            if (named(c, "select"))
                q->selection.push_back(attr(c, "name"));
    }
    return true;
}

void run_command(appliance_model &m, uint64_t requests, const xmlNode *cmd, reply_builder &r)
{
    std::string_view name = reinterpret_cast<const char *>(cmd->name);
    std::string key, a, b;
    if (name == "show") {
        if (!child_name(cmd, "key", "name", &key))
            return r.failed("Missing key");
        std::string value;
        if (!m.show(key, &value))
            return r.failed("No such key: " + key);
        return r.passed_value(value);
    }
    if (name == "set") {
        const xmlNode *k = child(cmd, "key");
        if (k == nullptr || !has_attr(k, "name"))
            return r.failed("Missing key");
        return r.report(m.set(attr(k, "name"), content(k)));
    }
    if (name == "clear") {
        if (!child_name(cmd, "key", "name", &key))
            return r.failed("Missing key");
        return r.report(m.clear(key));
    }
    if (name == "file_copy" || name == "file_rename") {
        if (!has_attr(cmd, "src") || !has_attr(cmd, "dst"))
            return r.failed("Missing src or dst");
        a = attr(cmd, "src");
        b = attr(cmd, "dst");
        return r.report(name == "file_copy" ? m.copy_file(a, b) : m.rename_file(a, b));
    }
    if (name == "file_remove" || name == "file_read") {
        if (!has_attr(cmd, "src"))
            return r.failed("Missing src");
        a = attr(cmd, "src");
        if (name == "file_remove")
            return r.report(m.remove_file(a));
        std::string data;
        if (!m.read_file(a, &data))
            return r.failed("No such file: " + a);
        return r.passed_value(data);
    }
    bool image_cmd = name == "download" || name == "commit" || name == "list" || name == "remove";
    if (image_cmd && attr(cmd, "type") != "VIRNO")
        return r.failed("Unknown image type: " + attr(cmd, "type"));
    if (name == "download") {
        if (!child_name(cmd, "url", "src", &a))
            return r.failed("Missing url");
        return r.report(m.download(a));
    }
    if (name == "commit" || name == "remove") {
        if (!child_name(cmd, "file", "name", &a))
            return r.failed("Missing file");
        return r.report(name == "commit" ? m.commit(a) : m.remove_image(a));
    }
    if (name == "list") {
        std::string inner;
        for (const std::string &img : m.images())
            inner += "<file name='" + qn_tools::xml_escape(img) + "'/>";
        return r.passed(inner);
    }
    if (name == "reboot") {
        m.reboot();
        return r.passed();
    }
    if (name == "configure") {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const xmlNode *c = cmd->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            if (!named(c, "key") || !has_attr(c, "name"))
                return r.failed("Configuration holds something other than named keys");
            pairs.emplace_back(attr(c, "name"), content(c));
        }
        return r.report(m.configure(pairs));
    }
    if (name == "initialize") {
        if (attr(cmd, "type") != "config")
            return r.failed("Unknown initialize type");
        return r.report(m.initialize(attr(cmd, "option")));
    }
    if (name == "clone")
        return r.passed_value(m.clone());
    if (name == "stats") {
        stats_query q;
        std::string why, body;
        if (!parse_stats(cmd, &q, &why))
            return r.failed(why);
        outcome o = run_stats(q, m, requests, &body);
        if (!o.ok)
            return r.failed(o.reason);
        return r.passed(body);
    }
    r.failed("Unknown command: " + std::string(name));
}

}  // namespace

std::string appliance_servlet::handle(const std::string &user, user_role role,
                                      const std::string &document)
{
    uint64_t requests = ++requests_;
    reply_builder reply;
    // No network access and no entity substitution: the document type line
    // names a DTD that is never loaded.
    std::unique_ptr<xmlDoc, doc_free> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "request.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        reply.failed("Malformed request document");
        return reply.document();
    }
    if (doc->intSubset != nullptr && doc->intSubset->children != nullptr) {
        reply.failed("Declarations in the document type are not accepted");
        return reply.document();
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!named(root, "quilan")) {
        reply.failed("No quilan element in request");
        return reply.document();
    }
    for (const xmlNode *cmd = root->children; cmd != nullptr; cmd = cmd->next) {
        if (cmd->type != XML_ELEMENT_NODE)
            continue;
        std::string_view name = reinterpret_cast<const char *>(cmd->name);
        if (role != user_role::admin && !read_only_command(name)) {
            reply.failed("Permission denied", "User " + user + " may not run " + std::string(name));
            continue;
        }
        run_command(model_, requests, cmd, reply);
    }
    return reply.document();
}

}  // namespace serve
