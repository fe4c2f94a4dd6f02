/* XML reader: turns an XML document held in memory into an element tree.
 * Start tags become elements under the open parent, each element's own
 * character data (white space included) becomes its content, attributes
 * are copied in document order, and any parser warning or error becomes
 * the parse error. Nesting is limited to 20 levels, and a start tag with
 * more attributes than vorn_set_max_attributes allows (4096 unless set)
 * stops the parse with the error "Start tag with more than N attributes"
 * before the XML library parses the tag (a document in EBCDIC or declaring
 * an encoding outside the ASCII-compatible ones fails with "Document
 * encoding not accepted: NAME"). No external DTD,
 * external entity or network resource is ever loaded, and entities
 * declared in a document do not expand (a reference to one is an error). */
#ifndef QUILAN_XMLREADER_H
#define QUILAN_XMLREADER_H

#include "quilan/platform.h"
#include "quilan/elem.h"

QN_BEGIN_DECLS

struct _xmlParserCtxt;
struct _xmlSAXHandler;

/* One parse. After qn_xml_read_and_parse the root is in elemStack[0].elem;
 * a caller that keeps it clears that slot before qn_xml_release. */
typedef struct qn_xml_ctx {
    char *parse_error;                 /* last warning or error text, or null */
    char *pcdata;                      /* text so far of the innermost open element */
    size_t pcdata_len;                 /* allocated size of pcdata */
    qn_elem_stack_t *elemStack;        /* elemStacksize slots */
    int elemStacksize;                 /* 20 */
    int elemDepth;                     /* innermost open slot; -1 before the root */
    int include_cdata;                 /* nonzero: CDATA sections keep their delimiters */
    struct _xmlParserCtxt *parserCtxt; /* the parser while a parse runs */
    int cdata_open;                    /* internal: a kept CDATA section awaits its "]]>" */
    size_t pcdata_used;                /* internal: bytes of text in pcdata */
    size_t *pcdata_parked;             /* internal: bytes of text parked in each slot */
    void *arena;                       /* internal: where the tree is carved from */
} qn_xml_ctx_t;

/* Input of the string reader. */
typedef struct qn_xml_string_context {
    char *buff; /* private copy of the document (default pool) */
    int sofar;  /* bytes already handed out */
    int left;   /* bytes not yet handed out */
} qn_xml_string_context_t;

/* Fills buf with up to size bytes of input; returns their number, 0 when
 * the input is exhausted. */
typedef int (*qn_reader_t)(void *input, char *buf, int size);

/* The reader's SAX handler record (first, non-namespace form). */
QN_EXPORT extern struct _xmlSAXHandler qn_xml_sax_handler;

/* A new parse context (no error, no text, 20 empty slots, depth -1,
 * include_cdata 0); null when memory is exhausted. */
QN_EXPORT qn_xml_ctx_t *qn_xml_create(void);
/* Reads input through reader in blocks of 2048 bytes and parses it; the
 * outcome is in ctx (parse_error, root in slot 0). input must be a
 * qn_xml_string_context_t. len -1: no limit (the only value in use). */
QN_EXPORT void qn_xml_read_and_parse(qn_xml_ctx_t *ctx, int len, qn_reader_t reader, void *input);
/* Frees the context and everything still in it, the root in slot 0
 * included; null is ignored. */
QN_EXPORT void qn_xml_release(qn_xml_ctx_t *ctx);

/* A string context holding a copy of text (up to its first zero byte);
 * null with EINVAL for a null text, ENOMEM when memory runs out. */
QN_EXPORT qn_xml_string_context_t *qn_xml_string_context_new(const char *text);
/* Frees the copy and the context; null is ignored. */
QN_EXPORT void qn_xml_string_context_free(qn_xml_string_context_t *sctx);
/* Hands out the next bytes of a qn_xml_string_context_t: at most size, at
 * most what is left; with nothing left stores a zero byte and returns 0. */
QN_EXPORT int qn_xml_string_reader(void *sctx, char *buf, int size);

/* Announce themselves on standard error (a message, quilan/messages.h),
 * then initialise / release the XML library. */
QN_EXPORT void qn_xml_global_init(void);
/* Announces itself, then releases what qn_xml_global_init set up. */
QN_EXPORT void qn_xml_global_free(void);

/* The root of the tree parsed from text, owned by the caller (qn_elem_free);
 * CDATA sections keep their delimiters. Null with errno EINVAL when the
 * text is null, does not parse (even a warning counts) or holds no element;
 * ENOMEM when memory runs out. */
QN_EXPORT qn_elem_t *qn_vorn_get_elem_from_raw_xmlinput(const char *text);

QN_END_DECLS

#endif
