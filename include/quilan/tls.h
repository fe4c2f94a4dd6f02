/* TLS settings record of a connection handle: client certificate and key,
 * trusted CA certificates, and which checks of the server are made. The
 * connection handle owns the record; the secure socket client applies it
 * when it connects. */
#ifndef QUILAN_TLS_H
#define QUILAN_TLS_H

#include "quilan/platform.h"

QN_BEGIN_DECLS

/* Every owned text comes from the default pool (mempool_default) and goes
 * back with mempool_free. */
typedef struct cert_auth_info {
    bool_t need_client_auth;           /* present the client certificate */
    bool_t need_server_auth;           /* verify the server's certificate chain */
    bool_t need_hostname_verification; /* the certificate must name `host` */
    const char *host;                  /* borrowed: the handle's host name */
    char *cert_file;                   /* owned or null: client certificate (PEM) */
    char *key_file;                    /* owned or null: client private key (PEM) */
    char *key_passwd;                  /* owned or null: key pass phrase, "" for none */
    char *ca_file;                     /* owned or null: file of trusted CA certificates */
    char *ca_dir;                      /* owned or null: directory of CA certificates */
    char *err_info;                    /* owned or null: why the last TLS connect failed */
} cert_auth_info;

QN_END_DECLS

#endif
