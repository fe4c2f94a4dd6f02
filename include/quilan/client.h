/* API client: library start-up and shut-down, the connection handle and its
 * settings, TLS settings, invocation over HTTP/HTTPS and over the session
 * protocol QLP / QLP-S, and the reduction of replies to results.
 *
 * Every invocation returns a `results` element (or, for a request that held
 * several API elements, the reply root), also when the call failed; only a
 * missing handle or request gives null (errno EINVAL). Results belong to the
 * caller and are released with qn_elem_free. Texts returned by the getters
 * belong to the handle (or, for the application name, to the library). */
#ifndef QUILAN_CLIENT_H
#define QUILAN_CLIENT_H

#include <sys/types.h>
#include "quilan/platform.h"
#include "quilan/elem.h"
#include "quilan/errors.h"
#include "quilan/socket.h"
#include "quilan/tls.h"
#include "quilan/http.h"
#include "quilan/reply.h"

QN_BEGIN_DECLS

/* ---- Enumerations ----------------------------------------------------- */

/* Authentication style; it also selects the invocation path. */
typedef enum qn_style {
    QN_STYLE_LOGIN_PASSWORD = 0, /* HTTP(S) with Basic authentication */
    QN_STYLE_RPC = 1,            /* not available: every call fails */
    QN_STYLE_HOSTSEQUIV = 2,     /* HTTP(S) from a reserved local port */
    QN_STYLE_QLP = 3,            /* session protocol */
    QN_STYLE_CERTIFICATE = 4     /* HTTPS with a client certificate */
} qn_style_t;

/* Kind of server: selects the request URL and the document type line. */
typedef enum qn_server_type {
    /* path /servlets/quilan.servlets.admin.XMLrequest_dorvan (the default) */
    QN_SERVER_TYPE_DORVAN = 0,
    /* path /servlets/quilan.servlets.admin.XMLrequest */
    QN_SERVER_TYPE_JORVELLE = 1,
    /* path /apis/XMLrequest */
    QN_SERVER_TYPE_PELLIX = 2,
    /* path /apis/XMLrequest; may keep connections alive */
    QN_SERVER_TYPE_TRUVO = 3,
    /* the DORVAN path with a document type of its own */
    QN_SERVER_TYPE_SKENDA = 4,
    /* path /apis/XMLrequest, HTTPS on port 443 only; may keep connections alive */
    QN_SERVER_TYPE_KARVA = 5
} qn_server_type_t;

/* What an invocation does with the reply. */
typedef enum qn_debug_style {
    QN_NO_DEBUG = 0,             /* parse the reply into a result */
    QN_PRINT_DONT_PARSE = 1,     /* print request and raw reply; fail */
    QN_DONT_PRINT_DONT_PARSE = 2 /* read and drop the reply; fail */
} qn_debug_style_t;

/* Transport of a handle. */
typedef enum qn_server_transport {
    /* plain HTTP */
    QN_SERVER_TRANSPORT_HTTP = 0,
    /* HTTP over TLS (the default) */
    QN_SERVER_TRANSPORT_HTTPS = 1,
    /* the session protocol over TCP */
    QN_SERVER_TRANSPORT_QLP = 2,
    /* the session protocol over TLS */
    QN_SERVER_TRANSPORT_QLPS = 3
} qn_server_transport_t;

/* Codes of the session transport (qn_qlp_send_request and the session
 * invocation path); qn_error_string gives their texts. */
typedef enum qn_qlp_err_s {
    /* below every session code; not a code itself */
    QN_QLP_ERR_BASE = 550,
    /* no buffer for the debug style's raw reply */
    QN_QLP_ERR_CANT_ALLOC_REPLY_DEBUG_BUF = 551,
    /* no buffer for the reply document */
    QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF = 552,
    /* no buffer for the request document */
    QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF = 553,
    /* the connection could not be opened */
    QN_QLP_ERR_CANT_CONNECT = 554,
    /* no reserved local port could be bound (needs the privilege) */
    QN_QLP_ERR_CANT_CONNECT_USING_HOSTEQUIV = 555,
    /* the reply head's length line holds no length */
    QN_QLP_ERR_CANT_DECODE_REPLY_CONTENT_LENGTH_LINE = 556,
    /* the reply head's status line holds no status */
    QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE = 557,
    /* the request document could not be written */
    QN_QLP_ERR_CANT_ENCODE_REQUEST = 558,
    /* the first line of the reply head could not be read */
    QN_QLP_ERR_CANT_READ_REPLY_LINE_1 = 559,
    /* the second line of the reply head could not be read */
    QN_QLP_ERR_CANT_READ_REPLY_LINE_2 = 560,
    /* the third line of the reply head was not read or not empty */
    QN_QLP_ERR_CANT_READ_REPLY_LINE_3 = 561,
    /* the request head could not be written */
    QN_QLP_ERR_CANT_WRITE_REQUEST_HEADERS = 562,
    /* the request document could not be written to the connection */
    QN_QLP_ERR_CANT_WRITE_REQUEST_PAYLOAD = 563,
    /* a debug style consumed the reply instead of parsing it */
    QN_QLP_ERR_DEBUG_BYPASSED_REPLY_XML_PARSING = 564,
    /* an empty line where the status or length line belongs */
    QN_QLP_ERR_SERVER_DROPPED_CONNECTION = 565
} qn_qlp_err_t;

/* The transport option of the transport setters, tqd_setopt_t, is declared
 * with the socket types (quilan/socket.h). */

/* The connection handle; opaque. One thread at a time may use a handle. */
typedef struct qn_server qn_server_t;

/* ---- Library lifecycle ------------------------------------------------ */

/* Load hook; does nothing. */
QN_EXPORT void app_init(void);
/* Unload hook: thread-kit exit processing, the memory pool's shut-down,
 * then qn_shutdown (its releases stay harmless after the pool's end). */
QN_EXPORT void app_fini(void);
/* Starts the library once: 1 when started, 0 when not (null errbuff: EINVAL;
 * already started: "qn_startup failed: already in use" in errbuff, cut to
 * errbuffsize bytes including the terminator). */
QN_EXPORT int qn_startup(char *errbuff, int errbuffsize);
/* Exactly qn_startup. */
QN_EXPORT int qn_startup_without_broxadmin(char *errbuff, int errbuffsize);
/* 1 while started, else 0. */
QN_EXPORT int qn_is_started(void);
/* Undoes qn_startup; does nothing when not started. */
QN_EXPORT void qn_shutdown(void);

/* ---- Connection handle ------------------------------------------------ */

/* A new handle for host (copied) asking for API version major.minor; null
 * with errno EINVAL (null host) or ENOMEM. Defaults: style login-password,
 * transport HTTPS, port 443, server type DORVAN, no time-out, no debug,
 * keep-alive off, host lookup on, empty namespace. The host is a name or
 * a literal address of either family; over HTTP and HTTPS only an IPv6
 * literal stands in brackets in the URL and the Host header. */
QN_EXPORT qn_server_t *qn_server_open(const char *host, int major, int minor);
/* Releases the handle and any cached connection: 1, or 0 with EINVAL for a
 * null handle. */
QN_EXPORT int qn_server_close(qn_server_t *s);

/* ---- Connection settings ---------------------------------------------
 * Setters return 1 on success and 0 on failure (errno EINVAL for a null
 * handle or bad argument, ENOMEM when a copy cannot be made); texts are
 * copied. Getters of texts return the handle's own copy. */

/* Seconds, 0 for none; negative: EINVAL. */
QN_EXPORT int qn_server_set_timeout(qn_server_t *s, int timeout);
/* The time-out in seconds; 0 for none (null handle: EINVAL, 0). */
QN_EXPORT int qn_server_get_timeout(qn_server_t *s);
/* Selects the URL and document type; KARVA also forces HTTPS on port 443
 * (dropping a kept connection of another transport or port). */
QN_EXPORT int qn_server_set_server_type(qn_server_t *s, qn_server_type_t server_type);
/* Empty texts are stored as "not set". */
QN_EXPORT int qn_server_set_admin_user(qn_server_t *s, const char *username, const char *password);
/* Namespace prefix name of every element and attribute of the request; the
 * empty text for none. Names longer than 30 characters are refused (EINVAL). */
QN_EXPORT int qn_server_namespace(qn_server_t *s, const char *ns);
/* Sets the authentication style. QLP also selects the session transport;
 * CERTIFICATE selects HTTPS and turns on the client certificate and both
 * checks of the server; any other style drops the TLS settings. Null
 * handle: EINVAL. */
QN_EXPORT void qn_server_set_style(qn_server_t *s, qn_style_t style);
/* The authentication style (null handle: EINVAL, login-password). */
QN_EXPORT qn_style_t qn_server_get_style(qn_server_t *s);
/* The request attribute "api-intent"; a null text: EINVAL. */
QN_EXPORT bool_t qn_server_set_caller_intent(qn_server_t *s, const char *intent);
/* The request attribute "app-name"; a null text: EINVAL. */
QN_EXPORT bool_t qn_server_set_caller_app_name(qn_server_t *s, const char *app_name);
/* What later calls do with the reply (null handle: EINVAL). */
QN_EXPORT void qn_server_set_debugstyle(qn_server_t *s, qn_debug_style_t debugstyle);
/* The debug style (null handle: EINVAL, QN_NO_DEBUG). */
QN_EXPORT qn_debug_style_t qn_server_get_debugstyle(qn_server_t *s);
/* HTTP or HTTPS only, with a port of 1 to 65535. */
QN_EXPORT int qn_server_set_transport(qn_server_t *s, qn_server_transport_t transport,
                                      tqd_setopt_t *transportarg, int port);
/* A session transport also selects the session style and sets the port to 0. */
QN_EXPORT int qn_server_set_transport_type(qn_server_t *s, qn_server_transport_t transport,
                                           tqd_setopt_t *transportarg);
/* The transport (null handle: EINVAL, HTTPS). */
QN_EXPORT qn_server_transport_t qn_server_get_transport_type(qn_server_t *s);
/* A port of 1 to 65535; a new port drops a kept or session connection. */
QN_EXPORT int qn_server_set_port(qn_server_t *s, int port);
/* The port; 0 after a session transport was chosen without one (null
 * handle: EINVAL, 0). */
QN_EXPORT int qn_server_get_port(qn_server_t *s);
/* Session style only (otherwise 0, errno untouched). */
QN_EXPORT int qn_server_set_host_lookup(qn_server_t *s, int host_lookup_choice);
/* 1 when the session transport resolves host names, 0 when the host must
 * be a numeric address (choosing a session transport sets 0). */
QN_EXPORT int qn_server_get_host_lookup(qn_server_t *s);
/* Stores a copy of raw as the handle's raw reply text (null: EINVAL). */
QN_EXPORT void qn_server_set_raw_xml_output(qn_server_t *s, const char *raw);
/* The raw reply that the last call in the printing debug style stored (or
 * the text set), or null. */
QN_EXPORT const char *qn_server_get_raw_xml_output(qn_server_t *s);
/* Needs API version 1.7 (kelmar) or 1.15 (pelorin); both fill one field. */
QN_EXPORT int qn_server_set_kelmar(qn_server_t *s, const char *name);
/* As qn_server_set_kelmar, needing API version 1.15. */
QN_EXPORT int qn_server_set_pelorin(qn_server_t *s, const char *name);
/* The kelmar or pelorin name, or null. */
QN_EXPORT const char *qn_server_get_pelorin(qn_server_t *s);
/* The request attribute "originator_id" (HTTP and HTTPS only). */
QN_EXPORT int qn_server_set_originator_id(qn_server_t *s, const char *oid);
/* The originator id, or null. */
QN_EXPORT const char *qn_server_get_originator_id(qn_server_t *s);
/* The request attribute "target-cluster-uuid" (HTTP and HTTPS only). */
QN_EXPORT int qn_server_set_target_cluster_uuid(qn_server_t *s, const char *uuid);
/* The target cluster UUID, or null. */
QN_EXPORT const char *qn_server_get_target_cluster_uuid(qn_server_t *s);
/* Needs a kelmar or pelorin name. */
QN_EXPORT int qn_server_set_target_pelorin_name(qn_server_t *s, const char *name);
/* The target pelorin name, or null. */
QN_EXPORT const char *qn_server_get_target_pelorin_name(qn_server_t *s);
/* Process-wide; must not run while other threads invoke APIs. */
QN_EXPORT int qn_server_set_application_name(const char *app_name);
/* The application name (request attribute "tolva_app" over HTTP and
 * HTTPS), or null. */
QN_EXPORT const char *qn_server_get_application_name(void);
/* TRUVO and KARVA servers only; enable is 0 or 1. With keep-alive on, an
 * HTTP(S) call reuses the connection kept from an earlier call while it is
 * younger than 25 seconds since the start of its last use, and younger
 * than the idle time-out that the server named in its last reply
 * ("Keep-Alive: timeout=N"; 0 ends the keeping at once). Before reuse the
 * connection is checked without waiting: one that shows end of stream, a
 * reset or any unexpected byte (for HTTPS: a close notify or data; session
 * tickets do not count) was closed by the server and is replaced by a new
 * one. When a reused connection fails while the request is written, or
 * ends or is reset before the first byte of the reply, the request goes
 * out once more on one new connection; never after any reply byte came,
 * never after a time-out, and never when the failed connection was opened
 * by the call itself. A server that took the whole request and then
 * dropped the connection without a reply may therefore see it twice. A
 * reply saying "Connection: close" ends the keeping. Session-protocol
 * calls never keep connections. */
QN_EXPORT int qn_server_set_keep_alive(qn_server_t *s, int enable);
/* 1 while keep-alive is on, else 0 (null handle: EINVAL, 0). */
QN_EXPORT int qn_server_get_keep_alive(qn_server_t *s);

/* Bounds of a whole call, for servers that may be slow or hostile; both
 * are off (0) on a new handle, and both apply to every transport.
 *
 * Call deadline, in milliseconds (0: none; negative: EINVAL): the call
 * ends within it, connect, request and the whole reply together, however
 * the server paces its bytes; each connect, read and write waits at most
 * the time left (and at most the time-out). Resolving the host name is not
 * bounded by it. A call stopped by its deadline (any call that fails once
 * the deadline has passed) fails with QN_API_ERR_TIMED_OUT (60) and the
 * reason "HTTP POST - Call deadline of N ms passed." (session protocol:
 * "QLP - Call deadline of N ms passed."), and a kept connection is
 * dropped.
 *
 * Largest reply size, in bytes (0: none; negative: EINVAL): the most a
 * reply body may bring, counted as it arrives (chunk size lines and
 * trailers included). A reply that announces a longer body, or sends more,
 * fails the call with QN_API_ERR_TOO_LARGE (27) and the reason "HTTP POST
 * - Reply larger than N bytes." ("QLP - Reply larger than N bytes.")
 * without the rest being read, and the connection is dropped. In the
 * debug styles the raw reply read stops at the size as well. */
QN_EXPORT int qn_server_set_call_deadline(qn_server_t *s, int milliseconds);
/* The call deadline in milliseconds; 0 for none. */
QN_EXPORT int qn_server_get_call_deadline(qn_server_t *s);
/* Sets the largest reply size in bytes (see qn_server_set_call_deadline). */
QN_EXPORT int qn_server_set_max_reply_size(qn_server_t *s, long bytes);
/* The largest reply size in bytes; 0 for none. */
QN_EXPORT long qn_server_get_max_reply_size(qn_server_t *s);
/* Sets the most attributes a start tag of a reply may have (0: the default,
 * 4096; negative: EINVAL, returns 0). A reply with a start tag that has
 * more is refused as soon as the tag's bytes arrive, before the XML library
 * parses it, and fails the call with "Parsing error in results: Start tag
 * with more than N attributes" (QN_API_ERR_GENERAL, kind bad-reply).
 * Returns 1. */
QN_EXPORT int qn_server_set_max_attributes(qn_server_t *s, int count);
/* The attribute limit of a start tag in use: the count set, or 4096. */
QN_EXPORT int qn_server_get_max_attributes(qn_server_t *s);

/* ---- TLS settings ------------------------------------------------------
 * Applied when a new HTTPS (or QLP-S) connection is opened; changing them
 * drops a kept HTTPS connection so that the next call connects with the
 * new settings.
 *
 * The client certificate is presented only in the certificate style
 * (QN_STYLE_CERTIFICATE): in the other styles a certificate set here is
 * kept but not sent, also when the server asks for one.
 *
 * A handle builds one TLS context for its settings, on its first TLS
 * connection: the certificate, key and CA files are read then, and again
 * only after a setter below was called (even with the same path, which
 * reads a changed file anew) or the settings were dropped with a change of
 * style or transport. The context keeps the TLS session of the handle's
 * last connection and offers it on the next connect to the same server
 * (host name, address and port), so reconnects resume it when the server
 * agrees; new settings start without a session. */

/* A null key_file means the certificate file holds the key too. */
QN_EXPORT int qn_server_set_client_cert_and_key(qn_server_t *s, const char *cert_file,
                                                const char *key_file, const char *key_passwd);
/* Server and host-name verification together; HTTPS and QLP-S only. */
QN_EXPORT int qn_server_set_server_cert_verification(qn_server_t *s, bool_t enable);
/* 1 when the server's certificate chain is verified, else 0. */
QN_EXPORT bool_t qn_server_is_server_cert_verification_enabled(qn_server_t *s);
/* The file of trusted CA certificates (PEM) that the server's chain is
 * verified against; null: EINVAL. */
QN_EXPORT int qn_server_set_ca_certs(qn_server_t *s, const char *CAfile);
/* A directory of trusted CA certificates (hashed names, as OpenSSL's
 * rehash makes them), used beside a CA file set before. */
QN_EXPORT int qn_server_set_ca_dir(qn_server_t *s, const char *CAdir);
/* Needs server verification on. */
QN_EXPORT int qn_server_set_hostname_verification(qn_server_t *s, bool_t enable);
/* 1 when the server's certificate must name the host, else 0. */
QN_EXPORT bool_t qn_server_is_hostname_verification_enabled(qn_server_t *s);
/* Nonzero allows the oldest protocol version the TLS library permits
 * (there is no SSLv3 any more); off on a new handle. */
QN_EXPORT int qn_server_set_sslv3(qn_server_t *s, int enable);
/* The value given to qn_server_set_sslv3; 0 on a new handle. */
QN_EXPORT int qn_server_is_sslv3_enabled(qn_server_t *s);

/* ---- Invocation --------------------------------------------------------- */

/* Calls api with name/value input pairs ended by a null name (a null value
 * ends the list too). Null with EINVAL for a null handle or api, and with
 * ENOMEM when the API element or one of its inputs cannot be made (nothing
 * is sent then). */
QN_EXPORT qn_elem_t *qn_server_invoke(qn_server_t *s, const char *api, ...);
/* Calls the API element i (or, for a root named "quilan", every API element
 * in it). i stays the caller's and comes back unchanged, except that a
 * caller-made root keeps the client's attributes (stored XML-escaped). A
 * user name, password or host holding CR or LF fails the call (13001)
 * before anything is sent. Over HTTP(S), interim replies (1xx but 101)
 * before the final reply are skipped, and a reply whose Content-Length is
 * not a number, or names two different values, fails the call with 13011
 * and "HTTP POST - Bad reply: invalid or conflicting Content-Length."
 * (see qn_server_set_keep_alive for kept connections). */
QN_EXPORT qn_elem_t *qn_server_invoke_elem(qn_server_t *s, qn_elem_t *i);

/* The kind of the outcome of the handle's last invocation
 * (qn_server_invoke*, over any transport); QN_KIND_PASSED before the first.
 * QN_KIND_INVALID for a null handle. quilan/errors.h tells which error
 * numbers and reasons come with each kind. */
QN_EXPORT qn_kind_t qn_server_get_last_kind(const qn_server_t *s);

/* ---- Session protocol ------------------------------------------------- */

/* Opens a session connection (TCP no-delay set): 0 with the connection in
 * *new_socketP, or a negative code (-22 null out pointer, -2 a name that may
 * not or cannot be resolved, a negated errno). The host is a literal
 * address of either family, or a name when look_up_host is set; its
 * addresses are tried in turn within the time-out as by the HTTP openers
 * (quilan/http.h). */
QN_EXPORT int qn_qlp_socket_open(const char *usernameP, const char *userpassP, const char *host,
                                 int look_up_host, qn_server_transport_t transport_type, int port,
                                 int timeout, ssock_t **new_socketP);
/* Closes and releases the connection. */
QN_EXPORT void qn_qlp_socket_close(ssock_t *sock);
/* Sends header and payload and reads the reply head: 200 with the reply
 * length in *reply_content_lenP, the server's other status, or a session
 * code (qn_qlp_err_t); after a write or read that failed, errno holds its
 * error number. */
QN_EXPORT ssize_t qn_qlp_send_request(ssock_t *sock, const char *usernameP, const char *userpassP,
                                      const char *payload, size_t payload_len,
                                      int *reply_content_lenP);

/* ---- Reply interpretation ---------------------------------------------- */

/* The caller's result from a parsed reply's element stack (entry 0: the
 * root): the single `results` element, or the whole root for several; a
 * failed result for a missing root or `results`. Takes the root over. */
QN_EXPORT qn_elem_t *qn_vorn_get_result(qn_elem_stack_t *stack);
/* A failed result "Parsing error in results: ..." (13001). */
QN_EXPORT qn_elem_t *qn_parse_error(xml_ctx *ctx);
/* The reason text of an HTTP status or session code, with the transport's
 * prefix, into buff (cut to buffsz bytes including the terminator). For
 * 500 it reads errno: "Timed out" for ETIMEDOUT, else "Unable to send the
 * API request(err=N)." with errno as N. errno is left as it was. */
QN_EXPORT void qn_error_string(ssize_t code, qn_server_transport_t transport_type,
                               int extra_int_value, char *buff, int buffsz);
/* The API error number for an HTTP status or session code. */
QN_EXPORT int qn_transport_errcode_to_api_errcode(ssize_t code);

QN_END_DECLS

#endif
