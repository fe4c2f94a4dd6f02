/* quilan: element trees, an XML management API client, server framework
 * and cache-appliance admin client. Include this header for everything. */
#ifndef QUILAN_QUILAN_H
#define QUILAN_QUILAN_H

#include "quilan/export.h"
#include "quilan/version.h"
#include "quilan/messages.h"
#include "quilan/platform.h"
#include "quilan/socket.h"
#include "quilan/elem.h"
#include "quilan/results.h"
#include "quilan/errors.h"
#include "quilan/crypt.h"
#include "quilan/xmlreader.h"
#include "quilan/tls.h"
#include "quilan/http.h"
#include "quilan/reply.h"
#include "quilan/client.h"
#include "quilan/multi.h"
#include "quilan/server.h"
#include "quilan/appliance.h"

#endif
