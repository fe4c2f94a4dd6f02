/* Compiled as strict C99: the umbrella header must be valid C and link.
 * The low-level headers come first, alone, to show they stand by
 * themselves. */
#include "quilan/errors.h"
#include "quilan/socket.h"
#include "quilan/version.h"
#include "quilan/messages.h"
#include "quilan/quilan.h"
#include "quilan/quilan.h"
#include <stdio.h>
#include <string.h>

int main(void)
{
    strtab_t *t = strtab_new();
    if (!t || strtab_add(t, "k", "v") != 0)
        return 1;
    strtab_delete(t);
    /* The version text starts with the compile-time version. */
    if (strncmp(qn_version(), "quilan " QN_VERSION_STRING " ", 8 + strlen(QN_VERSION_STRING)) != 0)
        return 1;
    qn_set_message_handler(NULL, NULL);
    printf("ok\n");
    return 0;
}
