// Shared steps of the appliance commands and statistics queries: building
// bodies with escaped arguments, judging a reply context, and the
// one-host array of the commands with a time budget.
#ifndef QUILAN_APPLIANCE_JV_COMMAND_RUN_H
#define QUILAN_APPLIANCE_JV_COMMAND_RUN_H

#include "appliance/jv_internal.h"
#include "reply/owned_ctx.h"
#include "platform/support.h"

namespace quilan::detail {

// fmt with one or two escaped texts; null when a text is null or memory ran out.
char *body_of(const char *fmt, const char *a);
char *body_of(const char *fmt, const char *a, const char *b);

// The outcome of a run: the run's code, JV_API_PARSE_ERROR when the reply
// held no record, else the first record's status (with *rec set).
jv_api_error_t judge(xml_ctx *ctx, xml_results **rec);

// A new pool copy of text stored through out (when out is non-null).
void give_text(char **out, const char *text);

// The message of a run's code (a new pool text, null without memory),
// followed for a transport failure by what went wrong when the run knows
// it ("...: no socket: Too many open files").
char *run_message(const xml_ctx *ctx, jv_api_error_t rc);

// The one-host array of a command with a time budget (module transport).
ptrarray_t *single_host(const char *host, int port, const AuthInfo *auth);

// Runs body on the single host of a time-budget command and judges it. On
// success with take non-null, take(ctx, rec) gives the result.
jv_api_error_t run_with_timeout(const char *host, int port, const AuthInfo *auth, const char *body,
                                int timeout,
                                jv_api_error_t (*take)(xml_ctx *, xml_results *, void *),
                                void *take_arg);

void delete_table(void *t);
void delete_array(void *a);

}  // namespace quilan::detail

#endif
