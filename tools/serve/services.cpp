// The local services: API documents run by the server framework, appliance
// documents by the servlet, and how the two are told apart.
#include "services.h"

#include <quilan/export.h>
#include <quilan/platform.h>

#include <cstring>
#include <string_view>

namespace serve {

namespace {

// Runs a request document against one of two back ends and tells from the text alone which kind it
// is. API documents go through the framework's C interface, whose reply buffer is copied to the
// caller and then released; appliance documents go straight to the servlet. The test steps past
// the prolog, cuts out the root start tag and looks through its attributes without a full XML
// parse. Anything it cannot follow counts as not being an appliance document.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool local_services::api(const std::string &user, const std::string &document,
                         const std::string &peer, std::string *reply)
{
    char *text = vorn_execute(server_, user.c_str(), document.c_str(), peer.c_str());
    if (text == nullptr)
        return false;
    reply->assign(text);
    // The buffer came from the default pool and goes back there, so the copy above must come
    // first. The trimmer is told last, when the buffer is already free, and takes the size from
    // the copy.
    mempool_free(mempool_default(), text);
    trimmer_.after_reply(reply->size());
    return true;
}

std::string local_services::appliance(const std::string &user, user_role role,
                                      const std::string &document)
{
    return servlet_.handle(user, role, document);
}

bool is_appliance_document(const std::string &document)
{
    std::string_view d = document;
    size_t i = 0;
    // Skip the declaration, the document type line, comments and blanks.
    for (;;) {
        while (i < d.size() && is_space(d[i]))
            ++i;
        // Tested before the "<!" case, which would match too and end at the first '>', even one
        // inside the comment.
        if (d.compare(i, 4, "<!--") == 0) {
            size_t end = d.find("-->", i + 4);
            if (end == std::string_view::npos)
                return false;
            i = end + 3;
        } else if (d.compare(i, 2, "<?") == 0 || d.compare(i, 2, "<!") == 0) {
            // A document type may carry an internal subset in brackets.
            size_t end = d.find_first_of(d[i + 1] == '!' ? "[>" : ">", i);
            // In <!DOCTYPE a [<!ENTITY b "c">]> the first '>' belongs to the entity, so the search
            // goes to ']' and then to the '>' after it.
            if (end != std::string_view::npos && d[end] == '[') {
                end = d.find(']', end);
                if (end != std::string_view::npos)
                    end = d.find('>', end);
            }
            if (end == std::string_view::npos)
                return false;
            i = end + 1;
        } else {
            break;
        }
    }
    if (i >= d.size() || d[i] != '<')
        return false;
    size_t close = d.find('>', i);
    if (close == std::string_view::npos)
        return false;
    std::string_view tag = d.substr(i + 1, close - i - 1);
    // Attributes of the start tag, looking for an exact xmlns value.
    size_t p = 0;
    while (p < tag.size() && !is_space(tag[p]) && tag[p] != '/')
        ++p;
    while (p < tag.size()) {
        while (p < tag.size() && is_space(tag[p]))
            ++p;
        size_t name_start = p;
        while (p < tag.size() && tag[p] != '=' && !is_space(tag[p]))
            ++p;
        std::string_view name = tag.substr(name_start, p - name_start);
        while (p < tag.size() && is_space(tag[p]))
            ++p;
        if (p >= tag.size() || tag[p] != '=')
            return false;
        ++p;
        while (p < tag.size() && is_space(tag[p]))
            ++p;
        if (p >= tag.size() || (tag[p] != '\'' && tag[p] != '"'))
            return false;
        char quote = tag[p++];
        size_t value_end = tag.find(quote, p);
        if (value_end == std::string_view::npos)
            return false;
        // The quotes are already off, so either style matches. Another attribute, or a different
        // value, just moves the scan on.
        if (name == "xmlns" && tag.substr(p, value_end - p) == JV_API_NAMESPACE_URI)
            return true;
        p = value_end + 1;
    }
    return false;
}

}  // namespace serve
