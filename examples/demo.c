/* Placeholder demo: replaced as the library grows. */
#include "quilan/quilan.h"
#include <stdio.h>

int main(void)
{
    printf("quilan %s\n", TOLVA_VERSION);
    return 0;
}
