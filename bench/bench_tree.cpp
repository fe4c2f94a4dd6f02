// Tree building: a million leaf children with qn_child_add_string against
// pugixml and libxml2's tree API (freeing the tree included for all).
#include <libxml/tree.h>

#include <pugixml.hpp>

#include "harness.h"
#include "quilan/elem.h"
#include "sections.h"

namespace bench {

// Times three libraries building the same flat tree, one root whose children all have the same
// name and text. Each timed lambda makes and frees its own tree, so no repetition builds on an
// earlier one. All three times are taken before the first row is printed, because the qn rows need
// the other two for their ratios.
void run_tree()
{
    constexpr int kLeaves = 1000000;
    section("tree building, 1,000,000 leaves with text, freeing included");
    const double t_qn = time_best([] {
        qn_elem_t *root = qn_elem_new("volumes");
        for (int i = 0; i < kLeaves; ++i)
            qn_child_add_string(root, "volume-name", "vol0000123");
        qn_elem_free(root);
    });
    const double t_pugi = time_best([] {
        // The document's destructor frees the tree when the lambda ends, so that cost is timed
        // without an explicit call.
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("volumes");
        for (int i = 0; i < kLeaves; ++i)
            root.append_child("volume-name").text().set("vol0000123");
    });
    const double t_xml = time_best([] {
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "volumes", nullptr);
        xmlDocSetRootElement(doc, root);
        for (int i = 0; i < kLeaves; ++i)
            xmlNewTextChild(root, nullptr, BAD_CAST "volume-name", BAD_CAST "vol0000123");
        xmlFreeDoc(doc);
    });
    // Ratios are the other library's time over ours: 0.05 s against 0.10 s prints 20 M leaves/s
    // and 2.00x.
    const double m = kLeaves / 1e6;
    row("qn_child_add_string", m / t_qn, "M leaves/s", t_pugi / t_qn, "pugixml", 1.0);
    row("qn_child_add_string vs libxml2", m / t_qn, "M leaves/s", t_xml / t_qn, "libxml2");
    row("pugixml append_child + text().set (reference)", m / t_pugi, "M leaves/s");
    row("libxml2 xmlNewTextChild (reference)", m / t_xml, "M leaves/s");
}

}  // namespace bench
