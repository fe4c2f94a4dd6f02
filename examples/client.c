/* A client: calls one API on a server over HTTP and prints the result.
 *
 *   example_client HOST PORT API [NAME VALUE]...
 *
 * The user comes from QUILAN_USER and the password from QUILAN_PASSWORD. */
#include <stdio.h>
#include <stdlib.h>

#include "quilan/quilan.h"

int main(int argc, char **argv)
{
    char err[256];
    qn_server_t *s;
    qn_elem_t *req, *res;
    const char *user = getenv("QUILAN_USER");
    const char *password = getenv("QUILAN_PASSWORD");
    int i, rc;

    if (argc < 4 || argc % 2) {
        fprintf(stderr, "usage: %s HOST PORT API [NAME VALUE]...\n", argv[0]);
        return 2;
    }
    if (!qn_startup(err, (int)sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    s = qn_server_open(argv[1], 1, 0);
    if (!s || !qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTP, NULL, atoi(argv[2]))) {
        fprintf(stderr, "cannot set up a handle for %s\n", argv[1]);
        return 1;
    }
    qn_server_set_timeout(s, 10);
    if (user)
        qn_server_set_admin_user(s, user, password ? password : "");

    req = qn_elem_new(argv[3]);
    for (i = 4; req && i + 1 < argc; i += 2)
        qn_child_add_string(req, argv[i], argv[i + 1]);
    res = qn_server_invoke_elem(s, req);
    qn_elem_printf_stdout(res);
    rc = qn_results_status(res) ? 0 : 1;
    if (rc)
        fprintf(stderr, "failed (%d): %s\n", qn_results_errno(res), qn_results_reason(res));

    qn_elem_free(res);
    qn_elem_free(req);
    qn_server_close(s);
    qn_shutdown();
    return rc;
}
