/* An admin program: reads a configuration key of a cache appliance.
 *
 *   example_admin HOST PORT KEY
 *
 * The user comes from QUILAN_USER and the password from QUILAN_PASSWORD. */
#include <stdio.h>
#include <stdlib.h>

#include "quilan/quilan.h"

int main(int argc, char **argv)
{
    char value[1024];
    char *errors = NULL;
    AuthInfo auth;
    jv_api_error_t rc;

    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT KEY\n", argv[0]);
        return 2;
    }
    auth.username = getenv("QUILAN_USER");
    auth.password = getenv("QUILAN_PASSWORD");
    auth.domain = NULL;
    if (!auth.username)
        auth.username = "admin";
    if (!auth.password)
        auth.password = "";

    rc = jv_api_show(argv[1], atoi(argv[2]), &auth, argv[3], value, sizeof value, &errors);
    if (rc == JV_API_SUCCESS) {
        printf("%s = %s\n", argv[3], value);
        return 0;
    }
    fprintf(stderr, "%s: %s\n", jv_api_error_msg(rc), errors ? errors : "");
    mempool_free(mempool_default(), errors);
    return 1;
}
