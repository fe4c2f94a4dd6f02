/* Demo: builds a request tree, prints it in both layouts, and shows a
 * failed "results" element with its status, error number and reason. */
#include "quilan/quilan.h"
#include <stdio.h>

int main(void)
{
    qn_elem_t *req = qn_elem_new("volume-create");
    qn_elem_t *res;
    char *compact = NULL;
    size_t len = 0;

    if (!req)
        return 1;
    qn_child_add_string(req, "volume", "vol<1>");
    qn_child_add_uint64(req, "size", 1073741824ULL);
    qn_child_add_bool(req, "thin", 1);

    printf("quilan %s\n\nRequest, pretty:\n", TOLVA_VERSION);
    qn_elem_printf_stdout(req);
    if (!qn_elem_sprintf_compact(&compact, &len, req)) {
        qn_free(compact);
        qn_elem_free(req);
        return 1;
    }
    printf("\nRequest, compact:\n%s\n", compact);
    qn_free(compact);
    qn_elem_free(req);

    res = qn_results_new("passed", NULL, -1);
    if (!res)
        return 1;
    qn_child_add_string(res, "uuid", "0000-1111");
    qn_results_set_failed(res, 13001, "Volume \"vol<1>\" already exists & is busy");
    printf("\nFailed result:\n");
    qn_elem_printf_stdout(res);
    printf("status: %s\nerrno: %d\nreason: %s\n", qn_results_status(res) ? "passed" : "failed",
           qn_results_errno(res), qn_results_reason(res));
    qn_elem_free(res);
    return 0;
}
