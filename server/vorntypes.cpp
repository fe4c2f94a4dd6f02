// The structured-type tables a host may publish; null at load.
#include "quilan/server.h"

extern "C" {
vorn_typedef_t *vorn_types = nullptr;
vorn_typedef_t *parent_vorn_types = nullptr;
}
