// A byte-fed scan of a document that counts the attributes of each start
// tag as its bytes are pushed, so that a tag with more attributes than a
// limit is refused before the XML library sees it (the library's check for
// repeated attributes costs the square of their number).
#ifndef QUILAN_REPLY_ATTR_GUARD_H
#define QUILAN_REPLY_ATTR_GUARD_H

#include <cstddef>

#include <libxml/parser.h>

namespace quilan::detail {

// The attribute limit when none is set.
constexpr int kDefaultMaxAttributes = 4096;

// The process-wide limit of the XML reader (0: the default), and the limit
// a setting stands for.
void reader_max_attributes_set(int limit);
int reader_max_attributes();
inline int effective_max_attributes(int setting)
{
    return setting > 0 ? setting : kDefaultMaxAttributes;
}

// For tests: the scan's block steps in the build's own instruction set even
// where the CPU has a later one that they are also made for.
void scan_blocks_baseline(bool on);

class attr_guard {
public:
    explicit attr_guard(int limit) : limit_(effective_max_attributes(limit)) {}

    // Scans the next bytes of the document; false once a start tag has
    // more attributes than the limit (and for every later call). The scan
    // reads the markup's bytes as ASCII: a document in an encoding where
    // they could mean something else (EBCDIC, or a declared encoding
    // outside the ASCII-compatible ones, stateful ones such as ISO-2022
    // and UTF-7 among them) is refused as well.
    bool scan(const char *bytes, size_t n);
    int limit() const { return limit_; }
    // The refusal was for the encoding: its declared name, or "" for an
    // EBCDIC signature or a declaration too long to judge.
    bool encoding_refused() const { return encoding_refused_; }
    const char *encoding() const { return encoding_; }

private:
    // Reads the document's first bytes up to the end of its XML
    // declaration (NUL bytes left out, for UTF-16 and UCS-4), and judges
    // the encoding; false when refused.
    bool take_head(const char *bytes, size_t n);
    bool judge_declaration();

    enum class at : unsigned char {
        text,         // character data
        lt,           // after '<'
        tag_name,     // the name of a start tag
        tag_space,    // inside a start tag, where a name may start
        attr_name,    // an attribute's name
        after_name,   // blanks after an attribute's name
        eq,           // after '=', before the value
        value,        // a quoted value (quote_)
        end_tag,      // an end tag
        bang,         // after "<!"
        bang_dash,    // after "<!-"
        comment,      // inside "<!-- ... -->"
        cdata,        // inside "<![ ... ]]>"
        pi,           // inside "<? ... ?>"
        decl,         // a declaration such as DOCTYPE, outside its subset
        decl_quote,   // a quoted literal of the declaration
        subset,       // its internal subset, between declarations
        subset_lt,    // after '<' in the subset
        subset_bang,  // after "<!" in the subset
        subset_dash,  // after "<!-" in the subset
        subset_comment,
        subset_pi,
        subset_markup,  // a declaration of the subset
        subset_quote,   // a quoted literal of it
        refused,
    };
    struct cursor {
        at state = at::text;
        char quote = 0;
        int count = 0;  // attributes of the open start tag
        int run = 0;    // '-', ']' or '?' seen last in a row, for an end marker
    };
    static bool run(cursor &s, int limit, const char *bytes, size_t n);
    static bool step(cursor &s, int limit, unsigned char c);

    int limit_;
    cursor s_;
    static constexpr size_t kHead = 256;
    char head_[kHead];
    size_t head_len_ = 0;
    bool judged_ = false;
    bool encoding_refused_ = false;
    char encoding_[64] = "";
};

// Pushes size bytes (null: none) to the parser, scanned by the guard
// first. A start tag past the limit is reported to the parser's error
// handler and stops the parse (push_parser_stop_deep) before the bytes are
// pushed. Returns xmlParseChunk's result, XML_ERR_DEEP_NESTED when refused.
int guarded_push(xmlParserCtxtPtr parser, attr_guard &guard, const char *chunk, int size,
                 int terminate);

// Reports the refused tag and stops the parse, for a first piece the guard
// refused before the parser was made with it. Returns XML_ERR_DEEP_NESTED.
int guard_refuse(xmlParserCtxtPtr parser, const attr_guard &guard);

}  // namespace quilan::detail

#endif
