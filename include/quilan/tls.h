/* TLS settings record of a connection handle (cert_auth_info): client
 * certificate and key, trusted CA certificates, and which checks of the
 * server are made. The record is declared with the socket types, whose
 * client applies it when it connects. */
#ifndef QUILAN_TLS_H
#define QUILAN_TLS_H

#include "quilan/platform.h"
#include "quilan/socket.h"

#endif
