#ifndef QUILAN_APPLIANCE_H
#define QUILAN_APPLIANCE_H

#include "quilan/platform.h"

QN_BEGIN_DECLS

QN_END_DECLS

#endif
