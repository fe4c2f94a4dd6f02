/* Cache-appliance administration client: configuration keys, files,
 * software images, reboot, configuration apply/initialise/clone and
 * streaming statistics, against one appliance or several at once.
 *
 * Every command returns a jv_api_error_t (declared with the reply parser):
 *   JV_API_SUCCESS (0)            the appliance answered "passed"
 *   -1                            the appliance answered another status, or
 *                                 JV_API_ERROR: a bad argument (a null text
 *                                 that goes into the command body, a null
 *                                 host array), or memory ran out
 *   JV_API_TRANSPORT_ERROR (-100) no connection (also when no socket or
 *                                 worker thread could be had: the error
 *                                 texts then name the system error), write
 *                                 failure, an HTTP status other than 200
 *                                 and 401, or a reply over the largest
 *                                 reply size (jv_api_set_limits)
 *   JV_API_PARSE_ERROR (-101)     the reply was not well-formed XML, held no
 *                                 "results" element (the formatted queries
 *                                 jv_api_stats_any* give an empty output
 *                                 instead), or lacked the element the
 *                                 command reads (value, file list)
 *   JV_API_AUTH_ERROR (-102)      HTTP status 401
 *   JV_API_VERSION_ERROR (-103)   (runs with a time budget) HTTP 404 or 500,
 *                                 or the reply head could not be read
 *   JV_API_TIMEOUT_ERROR (-104)   (runs with a time budget) the budget was
 *                                 used up after connecting or after writing;
 *                                 in the first case nothing was sent; (any
 *                                 run) the deadline of jv_api_set_limits
 *                                 passed
 *
 * Texts handed back through `errors` and `out` are new texts from the
 * default pool (release with mempool_free); they are written only when the
 * pointer given is non-null. Arrays and tables handed back belong to the
 * caller and carry their item destructors (release with ptrarray_delete /
 * strtab_delete). Every argument inserted into a command body is
 * XML-escaped, so any text reaches the appliance unchanged.
 *
 * Over HTTPS the appliance must by default present a certificate chain
 * that the system's trusted CAs verify (OpenSSL's default paths, so
 * SSL_CERT_FILE and SSL_CERT_DIR apply, read by the process's first HTTPS
 * connection) and that names the host as given; otherwise the run fails
 * with JV_API_TRANSPORT_ERROR before the credentials are sent
 * (jv_api_last_tls_error says why). The TLS setters below change which CAs
 * are trusted, add a client certificate, or turn the checks off.
 *
 * Host descriptions (multi-host commands): a ptrarray_t of strtab_t, each
 * with "host" (IPv4 or IPv6 address, or name; every address of a name is
 * tried in turn within the budget), "port" (number), "auth"
 * (pointer to an AuthInfo, strtab_add_ptr) and optionally "transport"
 * (JV_API_TRANSPORT_HTTP when absent). A "transport" other than 0 or 1
 * fails that host with JV_API_ERROR without contacting it: no guess is
 * made about whether it meant TLS. The statistics query over many hosts
 * also reads "hostname". Each host is run with its own connection and
 * time budget (seconds; it bounds every read and write, and a budget of 0
 * or less gives JV_API_TIMEOUT_ERROR right after the connect) on worker
 * threads: a worker is started for every host not yet taken, and a worker
 * that is done takes the next one, so a host that waits on the network
 * never holds back another. A host whose worker cannot be started fails
 * with JV_API_TRANSPORT_ERROR (detail "no worker thread: " and the system
 * error); the workers running take the hosts after it. Workers copy what
 * they need from the descriptions, so a worker that cannot be awaited
 * never touches the caller's memory after the call returns; its host then
 * reports JV_API_ERROR. An empty host array is no error: nothing is
 * contacted. */
#ifndef QUILAN_APPLIANCE_H
#define QUILAN_APPLIANCE_H

#include "quilan/platform.h"
#include "quilan/errors.h"
#include "quilan/socket.h"
#include "quilan/http.h"
#include "quilan/client.h" /* kept for programs that include only this header */
#include "quilan/reply.h"

QN_BEGIN_DECLS

/* Transport of single-host runs and of the host descriptions that the
 * commands with a time budget build. */
typedef enum jv_api_transport {
    /* no transport; refused by jv_api_set_transport */
    JV_API_TRANSPORT_UNKNOWN = -1,
    /* plain HTTP (the default) */
    JV_API_TRANSPORT_HTTP = 0,
    /* HTTP over TLS, the appliance's certificate verified */
    JV_API_TRANSPORT_HTTPS = 1
} jv_api_transport_t;

/* Process-wide transport choice; set it before runs start on other
 * threads. HTTPS keeps a copy of *opt (zeroed when opt is null); HTTP keeps
 * the options as they were. The options are kept for callers only:
 * connections are opened by transport alone. JV_API_ERROR for a transport
 * other than HTTP or HTTPS, which changes nothing. */
QN_EXPORT jv_api_error_t jv_api_set_transport(jv_api_transport_t transport,
                                              const tqd_setopt_t *opt);

/* Constant message of a result code ("Unknown error" for codes outside the
 * table, -1 included); not to be freed. */
QN_EXPORT const char *jv_api_error_msg(jv_api_error_t api_error);

/* Limits of every later run, single- and multi-host; process-wide like the
 * transport (set them before runs start on other threads). Both are off
 * (0) until set; a negative value gives JV_API_ERROR and changes nothing.
 *
 * deadline_ms: a run ends within this many milliseconds, connect, request
 * and the whole reply together, however the appliance paces its bytes
 * (name resolution is not bounded); a run stopped by it gives
 * JV_API_TIMEOUT_ERROR. It is the time-out of single-host runs, which
 * have none otherwise; in a multi-host run it bounds every host from the
 * start of the run, besides the run's budget.
 *
 * max_reply: a reply body that announces or brings more than this many
 * bytes ends the run with JV_API_TRANSPORT_ERROR without the rest being
 * read, and the connection is closed; the run's detail (below, and the
 * status of the multi-host statistics) is "reply larger than N bytes". */
QN_EXPORT jv_api_error_t jv_api_set_limits(int deadline_ms, long max_reply);

/* What the calling thread's last single-host command (or command with a
 * time budget) knew of its JV_API_TRANSPORT_ERROR beyond the code, or
 * null: "no socket: " and the system error when no socket could be made
 * (descriptors or memory ran out, e.g. "no socket: Too many open files"),
 * "no worker thread: " and the system error, or "reply larger than N
 * bytes". The commands that hand back the message of a failed run's code
 * append it as ": <detail>". Valid until the thread's next command. */
QN_EXPORT const char *jv_api_last_detail(void);

/* The kind of the calling thread's last single-host command (or command
 * with a time budget); QN_KIND_PASSED before the first. Beside the code it
 * tells apart what the code folds together (JV_API_TRANSPORT_ERROR: a name
 * that does not resolve, a refused connection, a TLS or certificate
 * failure, a lost connection, a reply too large; -1: a failed record, a
 * bad argument, memory running out); quilan/errors.h has the table. */
QN_EXPORT qn_kind_t jv_api_last_kind(void);

/* The appliance's own reason of the calling thread's last single-host
 * command (or command with a time budget) when its reply was a failed
 * record with a reason (kind QN_KIND_API), for the commands that hand no
 * error text back; null otherwise. Valid until the thread's next
 * command. */
QN_EXPORT const char *jv_api_last_reason(void);

/* ---- TLS settings ------------------------------------------------------
 * Process-wide, for every later HTTPS run (single- and multi-host); set
 * them before runs start on other threads. Texts are copied. Each gives
 * JV_API_SUCCESS, or JV_API_ERROR (nothing changed) for a bad argument or
 * when a copy cannot be made. */

/* Trusted CAs in place of the system's: a PEM file, a directory of hashed
 * certificates, or both; both null (or empty) goes back to the system's. */
QN_EXPORT jv_api_error_t jv_api_set_ca_certs(const char *ca_file, const char *ca_dir);
/* Client certificate presented to the appliance, and its key (null: the
 * certificate file holds the key too; the key must not be encrypted); a
 * null cert_file presents none again. A key without a certificate:
 * JV_API_ERROR. */
QN_EXPORT jv_api_error_t jv_api_set_client_cert(const char *cert_file, const char *key_file);
/* 1 (the default): the appliance's chain and host name are verified; 0:
 * neither is, so any server gets the credentials. Other values:
 * JV_API_ERROR. */
QN_EXPORT jv_api_error_t jv_api_set_server_verification(bool_t enable);
/* Why the calling thread's last HTTPS connect to an appliance failed in
 * its TLS set-up, handshake or verification (the TLS library's reasons),
 * or null when it did not fail there. Valid until the thread's next HTTPS
 * connect. */
QN_EXPORT const char *jv_api_last_tls_error(void);

/* ---- Configuration keys ------------------------------------------------ */

/* Reads a key into the caller's buffer of valuesz bytes, cut to
 * valuesz - 1 bytes and terminated; the empty text when the reply has no
 * value. With valuesz 0 the buffer is not touched. The buffer is left alone
 * after a failure. errors: the appliance's error text of a failed reply. */
QN_EXPORT jv_api_error_t jv_api_show(const char *host, int port, const AuthInfo *auth,
                                     const char *key, char *value, unsigned int valuesz,
                                     char **errors);
/* Reads a key on every host; *value receives a new table of host text
 * ("host" of the description) to value, holding the hosts that answered
 * "passed" with a value. JV_API_SUCCESS however many hosts failed;
 * JV_API_ERROR (table empty or null) when the table or the run's
 * bookkeeping cannot be allocated or hosts is null. */
QN_EXPORT jv_api_error_t jv_api_show_multi(ptrarray_t *hosts, const char *key, strtab_t **value,
                                           int timeout);
/* Reads a key on every host, as jv_api_show_multi, and hands back every
 * host's outcome: *outcomes receives a new array (deleting it deletes the
 * tables) of one table per host, in host order, with "host" (the
 * description's "host", when it has one), "port" (number), "kind" (number,
 * a qn_kind_t), and either "value" (kind QN_KIND_PASSED: the value, the
 * empty text when the reply has none) or "reason" (the appliance's own text
 * of a failed reply, as jv_api_show gives it through errors, else the
 * message of the run's code with ": <detail>" as for jv_api_last_detail).
 * JV_API_SUCCESS however many hosts failed; JV_API_ERROR (*outcomes null)
 * when outcomes, hosts or key is null or memory ran out for the array, a
 * table, or the run's bookkeeping. */
QN_EXPORT jv_api_error_t jv_api_show_multi_outcomes(ptrarray_t *hosts, const char *key,
                                                    ptrarray_t **outcomes, int timeout);
/* Sets a key. errors: the appliance's error text of a failed reply. */
QN_EXPORT jv_api_error_t jv_api_set(const char *host, int port, const AuthInfo *auth,
                                    const char *key, const char *value, char **errors);
/* As jv_api_set with a time budget (the module's transport applies);
 * JV_API_ERROR when the run's bookkeeping cannot be allocated. */
QN_EXPORT jv_api_error_t jv_api_set_with_timeout(const char *host, int port, const AuthInfo *auth,
                                                 const char *key, const char *value, int timeout);
/* Clears a key. */
QN_EXPORT jv_api_error_t jv_api_clear(const char *host, int port, const AuthInfo *auth,
                                      const char *key);

/* ---- Files on the appliance -------------------------------------------- */

/* Copies the file src to dst. errors: the appliance's error text of a
 * failed reply. */
QN_EXPORT jv_api_error_t jv_api_copy_file(const char *host, int port, const AuthInfo *auth,
                                          const char *src, const char *dst, char **errors);
/* Renames the file src to dst. */
QN_EXPORT jv_api_error_t jv_api_rename_file(const char *host, int port, const AuthInfo *auth,
                                            const char *src, const char *dst);
/* Removes the file src. */
QN_EXPORT jv_api_error_t jv_api_remove_file(const char *host, int port, const AuthInfo *auth,
                                            const char *src);
/* *out receives a copy of the file's content; JV_API_PARSE_ERROR (out
 * untouched) when the reply carries no value. */
QN_EXPORT jv_api_error_t jv_api_read_file(const char *host, int port, const AuthInfo *auth,
                                          const char *file, char **out);
/* As jv_api_read_file with a time budget; JV_API_ERROR when the run's
 * bookkeeping cannot be allocated. */
QN_EXPORT jv_api_error_t jv_api_read_file_with_timeout(const char *host, int port,
                                                       const AuthInfo *auth, const char *file,
                                                       int timeout, char **out);

/* ---- Software images ------------------------------------------------------ */
/* errors: after a failed run the message of its code, after a failed reply
 * the appliance's error text. */

/* Has the appliance download a software image from url. */
QN_EXPORT jv_api_error_t jv_api_download(const char *host, int port, const AuthInfo *auth,
                                         const char *url, char **errors);
/* Commits the software image file. */
QN_EXPORT jv_api_error_t jv_api_commit(const char *host, int port, const AuthInfo *auth,
                                       const char *file, char **errors);
/* *list receives the image file names in reply order (texts of the default
 * pool, freed by the array); JV_API_PARSE_ERROR when the reply has no list. */
QN_EXPORT jv_api_error_t jv_api_list(const char *host, int port, const AuthInfo *auth,
                                     ptrarray_t **list);
/* Removes the software image file. */
QN_EXPORT jv_api_error_t jv_api_remove(const char *host, int port, const AuthInfo *auth,
                                       const char *file, char **errors);
/* Reboots the appliance. */
QN_EXPORT jv_api_error_t jv_api_reboot(const char *host, int port, const AuthInfo *auth,
                                       char **errors);

/* ---- Configuration ---------------------------------------------------------- */

/* Sends config_data, a complete command body, unchanged. errors as for the
 * image commands. */
QN_EXPORT jv_api_error_t jv_api_configure(const char *host, int port, const AuthInfo *auth,
                                          const char *config_data, char **errors);
/* errors: the appliance's error text of a failed reply. */
QN_EXPORT jv_api_error_t jv_api_config_initialize(const char *host, int port, const AuthInfo *auth,
                                                  const char *option, char **errors);
/* *out receives the cloned configuration, or after a failure the error
 * text (the run's message, or the appliance's text); a passed reply without
 * a value gives JV_API_PARSE_ERROR and its message. */
QN_EXPORT jv_api_error_t jv_api_config_clone(const char *host, int port, const AuthInfo *auth,
                                             char **out);

/* ---- Streaming statistics --------------------------------------------------- */
/* attributes: ptrarray_t of figure names. Outputs are written only on
 * success. */

/* *out: a table of figure name to value. */
QN_EXPORT jv_api_error_t jv_api_stats_general(const char *host, int port, const AuthInfo *auth,
                                              ptrarray_t *attributes, strtab_t **out);
/* *out: an array of tables, one per server. sort may be null, limit 0 for
 * none. */
QN_EXPORT jv_api_error_t jv_api_stats_server(const char *host, int port, const AuthInfo *auth,
                                             ptrarray_t *attributes, const char *sort, int limit,
                                             ptrarray_t **out);
/* *out: an array of tables, one per client; urls (may be null or empty)
 * selects clients by URL. */
QN_EXPORT jv_api_error_t jv_api_stats_client(const char *host, int port, const AuthInfo *auth,
                                             ptrarray_t *attributes, ptrarray_t *urls,
                                             ptrarray_t **out);
/* Sends request, a complete statistics body, unchanged. *out: one array
 * per result record, each an array of tables (a general figure table
 * alone, or the item tables). When any record failed: -1 and *out set to
 * null (the only output written after a failure; a failed run leaves *out
 * alone). Deleting *out deletes everything in it. */
QN_EXPORT jv_api_error_t jv_api_stats_any(const char *host, int port, const AuthInfo *auth,
                                          const char *request, ptrarray_t **out);
/* Sends request to every host. Returns one entry table per host, in host
 * order: "host" (the description's "hostname"), "status" ("OK", "streaming
 * stats failed", or the message of the run's code, with ": <detail>" as
 * for jv_api_last_detail), "kind" (number, a qn_kind_t: QN_KIND_PASSED with
 * "OK", QN_KIND_API when a record failed) and "result" (a pointer,
 * strtab_get_ptr: the host's output as for jv_api_stats_any, or null).
 * Deleting the returned array with ptrarray_delete also deletes every
 * entry's "result"; do not delete those separately (to keep one, remove
 * it from its entry with strtab_remove first). Null when hosts is null or
 * the output or the run's bookkeeping cannot be allocated. */
QN_EXPORT ptrarray_t *jv_api_stats_any_multi(ptrarray_t *hosts, const char *request, int timeout);

QN_END_DECLS

#endif
