/* A server host: registers one API with its schema and runs request
 * documents through vorn_execute, as a network front end would.
 *
 *   example_server_host [NAME]      runs a greeting-say call for NAME */
#include <stdio.h>
#include <string.h>

#include "quilan/quilan.h"

/* Answers one greeting-say request in process, with no network involved. main registers the apis
   table on a server, builds a request document around the name and passes it to vorn_execute,
   which reaches this handler through the table; the handler reads its input from in and adds its
   result to out. */
static void greeting_say(vorn_t *ctx, qn_elem_t *in, qn_elem_t *out)
{
    char text[256];
    (void)ctx;
    snprintf(text, sizeof text, "Hello, %s!", qn_child_get_string(in, "name"));
    qn_child_add_string(out, "text", text);
}

static vorn_apielement_t greeting_elements[] = {
    {"name", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"text", "string", VORN_F_OUTPUT, V_PLAIN},
    {NULL, NULL, 0, V_PLAIN},
};

/* The row of NULLs ends the table, since vorn_add_handler_array gets no row count; new rows go
   above it. */
static vorn_apilist_t apis[] = {
    {QN_API_NAMESPACE_URI, "greeting-say", greeting_say, "read", VORN_storage, 0,
     greeting_elements},
    {NULL, NULL, NULL, NULL, VORN_storage, 0, NULL},
};

/* Everybody may call everything. */
static uint32_t allow_all(const char *api, const char *user, void *data, char *reason)
{
    (void)api, (void)user, (void)data, (void)reason;
    /* Zero lets the call through; a checker that refuses returns a nonzero error code and writes
       its text to reason. */
    return 0;
}

int main(int argc, char **argv)
{
    char request[512];
    char *reply;
    vorn_server_t *server =
        vorn_server_new(QN_API_NAMESPACE_URI, "file:/etc/quilan.dtd", allow_all, NULL, 1, 0);
    /* The order matters: a null server stops the test before registration. */
    if (!server || !vorn_add_handler_array(server, apis, NULL)) {
        fprintf(stderr, "cannot set up the server\n");
        return 1;
    }
    snprintf(
        request, sizeof request,
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<quilan version='1.0' xmlns='%s'><greeting-say><name>%s</name></greeting-say></quilan>",
        QN_API_NAMESPACE_URI, argc > 1 ? argv[1] : "world");
    reply = vorn_execute(server, "example", request, "127.0.0.1");
    if (!reply) {
        fprintf(stderr, "no reply\n");
        return 1;
    }
    fputs(reply, stdout);
    putchar('\n');
    /* The reply belongs to the caller and goes back to the default mempool, not to free(). */
    mempool_free(mempool_default(), reply);
    vorn_server_free(server);
    return 0;
}
