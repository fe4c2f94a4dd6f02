// Writing a result tree in the format asked for; the XML form and the
// plain text of attribute values.
#include "output.h"

#include <cstring>
#include <string>
#include <string_view>

#include "json_output.h"
#include "text_output.h"
#include "xml_text.h"

namespace invoke {
namespace {

// ---- XML ---------------------------------------------------------------------

int put_piece(const char *piece, void *data)
{
    return std::fputs(piece, static_cast<FILE *>(data)) >= 0;
}

}  // namespace

std::string unescape_attr(const char *value) { return qn_tools::xml_unescape(value); }

bool write_result(FILE *out, const qn_elem_t *e, output_format format, bool pretty)
{
    switch (format) {
        case output_format::json: return write_json(out, e, pretty);
        case output_format::text: return write_text(out, e);
        case output_format::xml: break;
    }
    const bool ok = qn_elem_encode_cb(e, 0, "", put_piece, out, 1);
    return ok && !std::ferror(out);
}

}  // namespace invoke
