/* The types of the secure socket client that the higher layers hand
 * around: a connection and its kind, and the TLS settings record that the
 * client applies when it connects. */
#ifndef QUILAN_SOCKET_H
#define QUILAN_SOCKET_H

#include "quilan/platform.h"

QN_BEGIN_DECLS

/* A connection of the secure socket client: one TCP connection, plain or
 * TLS, with a time-out fixed at creation. Close it with http_close. */
typedef struct ssock ssock_t;

/* Kind of a connection. */
typedef enum ssock_type {
    /* plain TCP */
    SSOCK_TYPE_PLAIN = 0,
    /* TLS over TCP */
    SSOCK_TYPE_TLS = 1
} ssock_type_t;

/* TLS settings record of a connection handle: client certificate and key,
 * trusted CA certificates, and which checks of the server are made. The
 * connection handle owns the record; the secure socket client applies it
 * when it connects. Every owned text comes from the default pool
 * (mempool_default) and goes back with mempool_free. */
typedef struct cert_auth_info {
    bool_t need_client_auth;           /* present the client certificate (only then) */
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

/* Transport option of the transport setters (connection handle and
 * appliance client): borrowed handles of the TLS library (a method and a
 * context). The setters keep a private copy of the union; no connection
 * consults it. */
struct ssl_method_st;
struct ssl_ctx_st;
typedef struct tqd_ssl_setopt {
    /* borrowed TLS method, or null */
    const struct ssl_method_st *meth;
    /* borrowed TLS context, or null */
    struct ssl_ctx_st *ctx;
} tqd_ssl_setopt;
/* The transport option as the setters take it; TLS is its only form. */
typedef union tqd_setopt {
    /* the TLS handles */
    tqd_ssl_setopt ssl;
} tqd_setopt_t;

QN_END_DECLS

#endif
