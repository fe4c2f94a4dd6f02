/* Reply parser: turns one reply document into an element tree and, for the
 * cache appliance, into result records, in one pass over the events of the
 * XML library's push parser; and the feeders that push a reply's bytes
 * from a connection, a chunked body or a string.
 *
 * Texts held by a context and its records come from the default memory
 * pool (mempool_free). No parse loads an external DTD, an external entity
 * or a network resource, and no entity declared in a document expands: a
 * reference to one is reported as an undefined entity. A start tag with
 * more attributes than the context's limit (max_attributes; 4096 unless
 * set) stops the parse with the parse error "Start tag with more than N
 * attributes" before the XML library parses the tag; a document in EBCDIC
 * or declaring an encoding outside the ASCII-compatible ones fails with
 * "Document encoding not accepted: NAME". */
#ifndef QUILAN_REPLY_H
#define QUILAN_REPLY_H

#include <stdint.h>
#include "quilan/platform.h"
#include "quilan/elem.h"
#include "quilan/http.h"

QN_BEGIN_DECLS

/* The XML library's parser context and SAX handler record. */
struct _xmlParserCtxt;
struct _xmlSAXHandler;

/* Result codes of the appliance client. */
typedef int32_t jv_api_error_t;
/* The values of jv_api_error_t; quilan/appliance.h says when each comes. */
enum {
    JV_API_SUCCESS = 0,            /* the appliance answered "passed" */
    JV_API_ERROR = -1,             /* another status, a bad argument or no memory */
    JV_API_TRANSPORT_ERROR = -100, /* no connection, a failed write or an unexpected status */
    JV_API_PARSE_ERROR = -101,     /* the reply did not parse or lacked what was read */
    JV_API_AUTH_ERROR = -102,      /* HTTP status 401 */
    JV_API_VERSION_ERROR = -103,   /* HTTP 404 or 500, or no reply head (time budget runs) */
    JV_API_TIMEOUT_ERROR = -104    /* a time budget or deadline ran out */
};

/* The error number by which the parser tells a feeder that the nesting
 * limit was reached and the feed stops. */
#define XML_ERR_DEEP_NESTED 6005
/* Number of element-stack entries: the nesting limit. */
#define XML_ELEM_STACK_SIZE 20

/* One result record per "results" element of an appliance reply. */
typedef struct xml_results {
    int status;           /* 0: "passed" (or no status); -1: any other value */
    char *reason;         /* the "reason" attribute, or null */
    char *details;        /* text of an outermost "detail" element, or null */
    char *name;           /* scratch: "name" of the open file/attrs element */
    char *value;          /* text of an outermost "value" element, or null */
    strtab_t *attributes; /* name to text from "attrs"; fresh after each "item" */
    ptrarray_t *attrs;    /* strtab_t per completed "item" (deletes the tables) */
    ptrarray_t *flist;    /* text per completed "file" (frees the texts) */
} xml_results;

/* The reply-parser context: one per reply document. */
typedef struct xml_ctx {
    jv_api_error_t api_error;          /* JV_API_PARSE_ERROR after any parser complaint */
    char *parse_error;                 /* what went wrong, or null */
    char *pcdata;                      /* text so far of the innermost open element */
    size_t pcdata_len;                 /* allocated size of pcdata */
    xml_results *current;              /* the pending record; never null after creation */
    ptrarray_t *results;               /* completed records, in document order */
    qn_elem_stack_t *elemStack;        /* elemStacksize entries; entry 0 owns the root */
    int elemStacksize;                 /* 20 */
    int elemDepth;                     /* innermost open entry; -1 when none */
    struct _xmlParserCtxt *parserCtxt; /* the push parser while a feed runs */
    size_t pcdata_used;                /* internal: bytes of text in pcdata */
    size_t *pcdata_parked;             /* internal: bytes of text parked in each entry */
    void *arena;                       /* internal: where the tree is carved from */
    int no_memory;                     /* internal: an allocation failed during the parse */
    int run_kind;                      /* internal: the qn_kind_t of an appliance run */
    int max_attributes;                /* internal: attribute limit of a start tag; 0: 4096 */
} xml_ctx;

/* The SAX handler record (first, non-namespace form) that the feeders hand
 * to the XML library with an xml_ctx as user data. Never written. */
QN_EXPORT extern struct _xmlSAXHandler SAXHandlerStruct;

/* Process-wide XML debug switch: above 0, the socket and chunked feeders
 * echo each block to standard error and the XML reader prints its element
 * events. Read and write it with atomic operations
 * (__atomic_load_n / __atomic_store_n) when threads share it. */
QN_EXPORT extern int qn_xml_debug;

/* Initialise / clean up the XML library; once per process, around all
 * parsing. */
QN_EXPORT void xml_global_init(void);
/* Releases what xml_global_init set up. */
QN_EXPORT void xml_global_free(void);

/* A new context: api_error 0, no texts, an empty pending record, no
 * completed records, 20 zeroed stack entries, elemDepth -1, no parser.
 * Null when memory is exhausted. */
QN_EXPORT xml_ctx *xml_create(void);
/* Releases the context with its tree, records and texts; null is ignored. */
QN_EXPORT void xml_release(xml_ctx *r);

/* Parses a reply body read from sock: until len bytes (the announced
 * Content-Length; negative when unknown) or the end of the stream, in
 * blocks of at most 8192 bytes; with a known length no read asks past it,
 * so the bytes of a next reply stay in the connection. True when the bytes were read to the end
 * or to the count; false when nothing could be read (context untouched),
 * the last read failed (errno from the read) or the parser could not be
 * created ("out of memory" in parse_error). The outcome of the parse is in
 * r. The connection stays open. */
QN_EXPORT bool_t xml_parse(ssock_t *sock, xml_ctx *r, int len);
/* Parses a body in chunked transfer coding, one chunk per push. True when
 * read to its last chunk (or a chunk read failed with errno 0); false when
 * a chunk read failed with errno set, the parser could not be created or
 * the nesting limit stopped the parse. */
QN_EXPORT bool_t xml_parse_chunked_encoding(ssock_t *sock, xml_ctx *r);
/* Parses a terminated text, pushed straight from the caller's text in
 * pieces of at most 64 KiB. 1, or 0 when the parser could not be created
 * (context untouched). An empty text
 * gives 1 and no elements. */
QN_EXPORT int xml_parse_string(const char *buff, xml_ctx *r);

QN_END_DECLS

#endif
