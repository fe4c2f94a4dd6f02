/* API server framework: a server instance holds one handler per API name
 * with its schema; vorn_execute turns a request document into a reply
 * document, checking the envelope, the version, the caller's capability,
 * the inputs and the UTF-8 of every handler's output. */
#ifndef QUILAN_SERVER_H
#define QUILAN_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include "quilan/platform.h"
#include "quilan/elem.h"

QN_BEGIN_DECLS

/* A server instance (struct vorn_server). */
typedef struct vorn_server vorn_server_t;
/* The context of one call (struct vorn). */
typedef struct vorn vorn_t;
/* One API's registration record (struct vorn_apilist). */
typedef struct vorn_apilist vorn_apilist_t;

/* ---- Flags and enumerations -------------------------------------------- */

/* Log kinds, one bit each, selected by the server's logger flags. */
enum {
    VORN_LOG_REQUEST = 1, /* the request text */
    VORN_LOG_REPLY = 2,   /* the reply text built so far */
    VORN_LOG_FAILURE = 8  /* failure reasons and UTF-8 errors */
};

/* Bits of a schema element's flags. */
typedef unsigned int vorn_flags_t;
enum {
    VORN_F_OUTPUT = 1,   /* an output of the API; without it an input */
    VORN_F_OPTIONAL = 2, /* may be absent */
    VORN_F_NONEMPTY = 4, /* an input value must not be empty */
    VORN_F_INTEGER = 8,  /* an input value is an integer */
    VORN_F_BOOLEAN = 16, /* an input value is a boolean */
    VORN_F_VALIDATE = 32 /* an input value's form is checked */
};

/* Empty-value rules of a server (vorn_set_validate_empty_flags). */
enum {
    VORN_ALLOW_EMPTY_INTEGER = 1, /* an empty value of an integer input passes */
    VORN_ALLOW_EMPTY_BOOLEAN = 2  /* an empty value of a boolean input passes */
};

/* Whether a schema element's value travels encrypted (quilan/crypt.h);
 * carried for the host, the framework does not act on it. */
typedef enum {
    V_PLAIN = 0,    /* plain text */
    V_ENCRYPTED = 1 /* an encrypted string child */
} vorn_encrypted_t;

/* The domain an API belongs to; carried for the host. */
typedef enum {
    VORN_morbel = 0,   /* the morbel domain */
    VORN_network = 1,  /* network APIs */
    VORN_storage = 2,  /* storage APIs */
    VORN_jorvelle = 3, /* the jorvelle domain */
    VORN_raid = 4,     /* RAID APIs */
    VORN_target = 5    /* target APIs */
} vorn_domain_t;

/* What happens to invalid UTF-8 in a handler's result. */
typedef enum {
    V_UTF8_IGNORE_ERRORS = 0,     /* written unchanged (logged) */
    V_UTF8_SUBSTITUTE_ERRORS = 1, /* each broken sequence becomes U+FFFD */
    V_UTF8_FAIL_ON_ERRORS = 2     /* the call fails with "Internal Error" */
} vorn_utf8_mode_t;

/* ---- Callbacks ---------------------------------------------------------- */

/* A handler: reads the call element `in`, fills the results element `out`. */
typedef void (*vorn_func_t)(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out);
/* Called instead of every API's handler when set on the server. */
typedef void (*vorn_dispatcher_t)(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out);
/* 0 allows the call; any other value refuses it and becomes the failed
 * result's error number, with the NUL-terminated text written into
 * `reason` (256 bytes) as its reason. */
typedef uint32_t (*vorn_capability_checker_t)(const char *apiname, const char *username, void *data,
                                              char *reason);
/* Receives one message of the kind `flag`; the result is ignored. */
typedef bool_t (*vorn_logger_t)(vorn_t *ctx, uint32_t flag, const char *message);

/* ---- Registration records (owned by the host) --------------------------- */

/* One element of an API's schema; an array of them ends with a null name. */
typedef struct vorn_apielement {
    const char *name;           /* the child element's name */
    const char *type;           /* "integer", "boolean", "string" or a structured type */
    vorn_flags_t flags;         /* VORN_F_* bits */
    vorn_encrypted_t encrypted; /* carried for the host */
} vorn_apielement_t;

/* One API. It must stay valid and unchanged while registered: the handler
 * table borrows its name. An array of them ends with a null apiname. */
struct vorn_apilist {
    const char *name_space;      /* must equal the server's to be found */
    const char *apiname;         /* element name of a call, table key */
    vorn_func_t func;            /* the handler; not called when a dispatcher is set */
    const char *privneeded;      /* carried for the host */
    vorn_domain_t domain;        /* carried for the host */
    int streaming;               /* carried for the host */
    vorn_apielement_t *elements; /* inputs and outputs; null-name terminated */
};

/* A named structured type. */
typedef struct vorn_typedef {
    const char *name_space;   /* the type's namespace */
    const char *name;         /* the type's name */
    vorn_apielement_t *types; /* null-name terminated */
} vorn_typedef_t;

/* Null at load; a host may set them. Not consulted by the validation. */
QN_EXPORT extern vorn_typedef_t *vorn_types;
/* As vorn_types: null at load, for a host to set, not consulted. */
QN_EXPORT extern vorn_typedef_t *parent_vorn_types;

/* ---- Server instance and call context ----------------------------------- */

/* One entry of the handler table, owned by the table. */
typedef struct vorn_handler {
    const char *key;           /* the API name, borrowed from api */
    vorn_apilist_t *api;       /* the registered record */
    void *data;                /* registration data of vorn_add_handler */
    struct vorn_handler *link; /* unused by the table */
} vorn_handler_t;

/* A server instance; made by vorn_server_new, changed through the
 * vorn_set_* functions. */
struct vorn_server {
    struct mutex *lock;                    /* guards apitable */
    vorn_capability_checker_t cap_checker; /* asked before every call */
    struct hashtab *apitable;              /* vorn_handler_t keyed by API name */
    char *name_space;                      /* an API is found only in its own namespace */
    char *dtd_uri;                         /* written into every reply's document type */
    int major, minor;                      /* highest version served */
    void *data;                            /* handed to cap_checker */
    vorn_logger_t logger;                  /* null: no logging */
    uint32_t logger_flags;                 /* 13 at creation */
    bool_t schema_validator;               /* strict validation of outputs too */
    uint32_t validate_empty_flags;         /* VORN_ALLOW_EMPTY_* */
    vorn_dispatcher_t dispatcher;          /* null: each API's own handler */
    vorn_utf8_mode_t utf8_mode;            /* what invalid UTF-8 in a result does */
};

/* The reply text under construction (default pool). */
typedef struct qn_buff {
    char *text;      /* null-terminated when not null */
    size_t capacity; /* allocated size of text */
    size_t length;   /* bytes of text in use */
} qn_buff_t;

/* The context of one call; handlers may read every field. */
struct vorn {
    vorn_server_t *server;      /* the server running the call */
    vorn_apilist_t *api;        /* the API being called */
    char *username;             /* copy of vorn_execute's username */
    qn_buff_t buff;             /* the reply being written */
    void *data;                 /* registration data of the API */
    const char *remote_address; /* borrowed from the caller */
    char *app_name;             /* request attribute "app-name" */
    char *api_intent;           /* request attribute "api-intent" */
};

/* ---- Server operations --------------------------------------------------- */

/* A new server for the namespace `ns`, writing `dtd_uri` into every reply
 * and serving versions up to major.minor. ns, dtd_uri and cap_checker must
 * not be null. Null with errno ENOMEM on failure. */
QN_EXPORT vorn_server_t *vorn_server_new(const char *ns, const char *dtd_uri,
                                         vorn_capability_checker_t cap_checker, void *data,
                                         int major, int minor);
/* Releases the server and its handler entries (not the records). */
QN_EXPORT void vorn_server_free(vorn_server_t *server);
/* Runs one request document; the reply document as a new text that the
 * caller releases with mempool_free. Null only when the call context cannot
 * be made (null username: EINVAL; no memory: ENOMEM). */
QN_EXPORT char *vorn_execute(vorn_server_t *server, const char *username, const char *xml,
                             const char *remote_address);
/* 0, or -1 with errno ENOMEM (the old value stays). */
QN_EXPORT int vorn_set_dtd_uri(vorn_server_t *server, const char *dtd_uri);

/* False when the name is already registered (the first registration stays)
 * or memory runs out. */
QN_EXPORT bool_t vorn_add_handler(vorn_server_t *server, vorn_apilist_t *api, void *data);
/* False when the name is not registered. */
QN_EXPORT bool_t vorn_remove_handler(vorn_server_t *server, const char *name);
/* Every record up to a null apiname; true if every one succeeded. */
QN_EXPORT bool_t vorn_add_handler_array(vorn_server_t *server, vorn_apilist_t *apis, void *data);
/* vorn_remove_handler for every record up to a null apiname; true if every
 * one was registered. */
QN_EXPORT bool_t vorn_remove_handler_array(vorn_server_t *server, vorn_apilist_t *apis);

/* The logger of the server's messages; null (the default) for none. */
QN_EXPORT void vorn_set_logger(vorn_server_t *server, vorn_logger_t logger);
/* The VORN_LOG_* kinds handed to the logger; 13 on a new server. */
QN_EXPORT void vorn_set_logger_flags(vorn_server_t *server, uint32_t flags);
/* The kinds handed to the logger. */
QN_EXPORT uint32_t vorn_get_logger_flags(vorn_server_t *server);
/* Sets the dispatcher, which runs instead of every API's handler once the
 * inputs passed their checks; null restores the handlers. */
QN_EXPORT void vorn_set_dispatcher(vorn_server_t *server, vorn_dispatcher_t dispatcher);
/* The VORN_ALLOW_EMPTY_* rules of the input checks; 0 on a new server. */
QN_EXPORT void vorn_set_validate_empty_flags(vorn_server_t *server, uint32_t flags);
/* The VORN_ALLOW_EMPTY_* rules in force. */
QN_EXPORT uint32_t vorn_get_validate_empty_flags(vorn_server_t *server);
/* What happens to invalid UTF-8 in results; V_UTF8_IGNORE_ERRORS on a new
 * server. */
QN_EXPORT void vorn_set_utf8_mode(vorn_server_t *server, vorn_utf8_mode_t mode);
/* The UTF-8 mode in force. */
QN_EXPORT vorn_utf8_mode_t vorn_get_utf8_mode(vorn_server_t *server);
/* Sets the most attributes a start tag may have in the documents of the XML
 * reader (quilan/xmlreader.h), process-wide: every request that
 * vorn_execute reads is held to it (0 or negative: the default, 4096). A
 * document with a start tag that has more fails to parse with "Start tag
 * with more than N attributes", before the XML library parses the tag. */
QN_EXPORT void vorn_set_max_attributes(int count);
/* The attribute limit in use: the count set, or 4096. */
QN_EXPORT int vorn_get_max_attributes(void);

/* Recognises no type text as structured: 0 for every argument. */
QN_EXPORT int vorn_is_typedef_type(const char *type);

/* ---- Logging -------------------------------------------------------------- */

/* Hands `message` to the server's logger when its flags share a bit with
 * `flag`. */
QN_EXPORT void qn_vorn_log(vorn_t *ctx, uint32_t flag, const char *message);

/* ---- Schema validation --------------------------------------------------- */

/* Checks the direct children of `elem` against the schema of ctx->api for
 * `direction` ("input" or "output"). 1 valid; 0 invalid, and then the
 * target (input) or `elem` itself (output) is marked failed with error 22
 * (an extra element) or 13006 and a reason of at most 255 characters. */
QN_EXPORT int vorn_check_schema_elements(vorn_t *ctx, qn_elem_t *elem, qn_elem_t *target,
                                         const char *direction);
/* Checks the children of call as inputs; when invalid, result is marked
 * failed. */
QN_EXPORT int vorn_check_inputs(vorn_t *ctx, qn_elem_t *call, qn_elem_t *result);
/* Checks the children of result as outputs; when invalid, result itself
 * is marked failed. */
QN_EXPORT int vorn_check_outputs(vorn_t *ctx, qn_elem_t *result);
/* No type is structured, so these leave the texts unchanged. */
QN_EXPORT void vorn_check_missing_array_typedef_elements(const char *type, qn_elem_t *elem,
                                                         char **missing, const char *direction);
/* Leaves extra unchanged, as no type is structured. */
QN_EXPORT void vorn_check_extra_array_typedef_elements(const char *type, qn_elem_t *elem,
                                                       char **extra);

QN_END_DECLS

#endif
