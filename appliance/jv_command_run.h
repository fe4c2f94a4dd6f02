// Shared steps of the appliance commands and statistics queries: building
// bodies with escaped arguments, judging a reply context, and the
// one-host array of the commands with a time budget.
#ifndef QUILAN_APPLIANCE_JV_COMMAND_RUN_H
#define QUILAN_APPLIANCE_JV_COMMAND_RUN_H

#include "appliance/jv_internal.h"
#include "reply/owned_ctx.h"
#include "platform/support.h"

namespace quilan::detail {

// A command body, or why there is none: invalid for a null text that
// goes into it, no_memory.
struct command_body {
    pool_text text;
    qn_kind_t failure = QN_KIND_PASSED;
};

// fmt with one or two escaped texts.
command_body body_of(const char *fmt, const char *a);
command_body body_of(const char *fmt, const char *a, const char *b);
// A copy of a complete body.
command_body copy_body(const char *text);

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
// success with take non-null, take(ctx, rec) gives the result. The kind of
// the outcome becomes the thread's last.
jv_api_error_t run_with_timeout(const char *host, int port, const AuthInfo *auth,
                                const command_body &body, int timeout,
                                jv_api_error_t (*take)(xml_ctx *, xml_results *, void *),
                                void *take_arg);

void delete_table(void *t);
void delete_array(void *a);

}  // namespace quilan::detail

#endif
