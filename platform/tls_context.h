/* TLS client contexts: one SSL_CTX for one set of TLS settings, built once
 * and shared by the connections made under those settings, with the
 * session of the last connection for resumption.
 *
 * A connection handle keeps its context in a slot of its own; the slot's
 * context is rebuilt when the settings it was built from change (the files
 * are read again then, and only then) and holds the TLS session of the
 * handle's last connection, offered again on the next connect to the same
 * server (name, address and port). Connections opened without a slot share
 * process-wide contexts, one per set of settings, that keep no sessions. */
#ifndef QUILAN_PLATFORM_TLS_CONTEXT_H
#define QUILAN_PLATFORM_TLS_CONTEXT_H

#include <cstdarg>

#include "platform/owned.h"
#include "platform/ssock.h"

struct ssl_st;
struct ssl_ctx_st;

namespace quilan::detail {

struct tls_client;

// A reference to the context for cert (null: no checks, no client
// certificate) and use_sslv3. With a slot: the slot's context when it was
// built from the same settings, else a new one that takes the slot's place
// (the old one lives on in the connections that use it). Without a slot:
// the process-wide context of these settings. Null when the context cannot
// be built, with *err (an error number) and cert->err_info saying why.
tls_client *tls_client_get(tls_client **slot, cert_auth_info *cert, bool_t use_sslv3, int *err);
// Drops a reference; null is ignored.
void tls_client_put(tls_client *c);
// Drops the slot's context (a handle being closed).
void tls_client_release_slot(tls_client **slot);

ssl_ctx_st *tls_client_ctx(const tls_client *c);

// Resumption on a new connection ssl of handle s, before its handshake:
// offers the session kept for the same server, and from then on keeps the
// sessions that server hands out. True when a session was offered.
bool tls_client_offer_session(tls_client *c, ssock_t *s, ssl_st *ssl);
// Forgets the kept session (after a failed handshake).
void tls_client_forget_session(tls_client *c);

// ---- Error texts of the TLS half ---------------------------------------

// Drains the TLS library's error queue onto text: the first reason after
// first_sep, the others after "; ". False when the queue was empty.
bool tls_add_errors(text_builder &text, const char *first_sep);
// Gives cert (when there is one) the text as its err_info, releasing an
// older one.
void tls_set_err_info(cert_auth_info *cert, text_builder &text);
// Fails a TLS set-up step: err_info gets what was tried and the library's
// reasons; returns err.
int tls_setup_failed(cert_auth_info *cert, int err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quilan::detail

#endif
