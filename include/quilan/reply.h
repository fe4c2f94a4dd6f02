#ifndef QUILAN_REPLY_H
#define QUILAN_REPLY_H

#include "quilan/platform.h"

QN_BEGIN_DECLS

QN_END_DECLS

#endif
