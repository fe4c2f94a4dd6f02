#ifndef QUILAN_XMLREADER_H
#define QUILAN_XMLREADER_H

#include "quilan/platform.h"

QN_BEGIN_DECLS

QN_END_DECLS

#endif
