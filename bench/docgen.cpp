// Generated input documents of the benchmarks.
#include "docgen.h"

#include <cstdio>

namespace bench {

std::string make_reply(size_t bytes)
{
    std::string doc;
    doc.reserve(bytes + 512);
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc += "<quilan version=\"1.0\"><results status=\"passed\">";
    char rec[512];
    for (unsigned long i = 0; doc.size() < bytes; ++i) {
        const bool entities = i % 4 == 0;
        int n = std::snprintf(
            rec, sizeof rec,
            "<record id=\"%lu\"><name>volume-%06lu</name><size>%lu</size>"
            "<state>%s</state><owner>operator-%lu</owner><comment>%s</comment></record>",
            i, i, 1073741824ul + i * 4096ul, entities ? "online &amp; mounted" : "online", i % 97,
            entities ? "quota &lt;90%&gt; of &quot;pool-a&quot; &amp; snapshots"
                     : "quota below ninety percent of pool-a and snapshots");
        doc.append(rec, static_cast<size_t>(n));
    }
    doc += "</results></quilan>";
    return doc;
}

size_t reply_elements(const std::string &doc)
{
    size_t n = 0;
    // Content writes '<' as an entity, so a bare one starts a tag. An empty text gives 0.
    for (size_t i = 0; i + 1 < doc.size(); ++i)
        if (doc[i] == '<' && doc[i + 1] != '/' && doc[i + 1] != '?')
            ++n;
    return n;
}

}  // namespace bench
