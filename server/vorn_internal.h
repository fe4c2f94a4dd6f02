/* Internal operations of the server framework, shared by its sources and
 * reached by the unit tests through the static library. */
#ifndef QUILAN_SERVER_VORN_INTERNAL_H
#define QUILAN_SERVER_VORN_INTERNAL_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include "quilan/server.h"

/* A precondition that stops the process with a fixed text, in every build. */
#define VORN_REQUIRE(cond, text)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, text);            \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

QN_BEGIN_DECLS

/* ---- Call context and lookup --------------------------------------------- */

/* Null server or username: EINVAL, null. No memory: ENOMEM, null. */
vorn_t *qn_apicontext_new(vorn_server_t *server, const char *username);
/* Releases the owned copies; leaves buff and remote_address alone. */
void qn_apicontext_free(vorn_t *ctx);
/* True when `name` is registered in the server's namespace; then ctx->api
 * and ctx->data are set. */
bool_t qn_vorn_find_api(vorn_t *ctx, const char *name);
/* Switches strict validation on (it never goes off again), and reads it. */
void qn_vorn_schema_validator_on(vorn_server_t *server);
bool_t qn_vorn_schema_validator(const vorn_server_t *server);

/* ---- Reply building ------------------------------------------------------- */

/* The whole reply document for `xml`, taken out of ctx->buff. */
char *qn_vorn_handler(vorn_t *ctx, const char *xml);
/* Runs every API call under the request root and appends one results
 * element per processed call to the context's reply buffer. */
void qn_vorn_dispatch_and_log(vorn_t *ctx, qn_elem_t *root);
/* Appends the compact XML text of a results element. */
void qn_vorn_encode_output(vorn_t *ctx, qn_elem_t *result);

/* ---- Logging -------------------------------------------------------------- */

/* Starts a request at "<quilan", a reply at "<results" (when found). */
void qn_vorn_log_trim(vorn_t *ctx, uint32_t flag, const char *message);
/* A failed result's reason as a failure; else the reply so far. */
void qn_vorn_log_result(vorn_t *ctx, qn_elem_t *result);

/* ---- UTF-8 policy ---------------------------------------------------------- */

/* True when the text (null counts as valid) is valid UTF-8; the first
 * invalid sequence is logged when ctx is given. */
bool_t qn_valid_utf8(vorn_t *ctx, const char *text);
/* True when every text of the tree is valid; stops at the first invalid. */
bool_t qn_elem_valid_utf8(vorn_t *ctx, qn_elem_t *elem);
/* Replaces an invalid text by a repaired pool copy. False only when the
 * copy cannot be made; the text then stays as it was. */
bool_t qn_substitute_utf8(char **pstr);
/* Repairs every text of the tree; false when a copy cannot be made. */
bool_t qn_elem_substitute_utf8(qn_elem_t *elem);
/* Logs "Invalid UTF-8 sequence in <api>:" with a hex dump around
 * text[begin..end]. */
void qn_vorn_log_utf_error(vorn_t *ctx, const char *text, int begin, int end);
/* The length of text[0..len) without a sequence left incomplete at its
 * end: where a text is cut to fit a buffer, the cut must not split a
 * character, or the reply document stops being UTF-8. */
size_t qn_vorn_utf8_cut(const char *text, size_t len);

QN_END_DECLS

#endif
