// Server instances, the handler table and the call context.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <libxml/parser.h>

#include "platform/support.h"
#include "reply/attr_guard.h"
#include "server/vorn_internal.h"

namespace {

// Creates and frees server instances, keeps each server's table of API handlers, and makes the
// context a request runs in. Adding, removing and finding a handler all go through the server's
// lock. A successful lookup leaves the record and its registration data in the context, where the
// dispatcher picks them up. Most settings are plain fields written without the lock, so they
// belong before the first request.
mempool_t *pool() { return mempool_default(); }

// Releases a pool block; null stays untouched.
void release(void *p)
{
    if (p)
        mempool_free(pool(), p);
}

// A bit mask: qn_vorn_log passes a message on when its flag shares a bit with it. 13 sets the bits
// 1, 4 and 8.
constexpr uint32_t kDefaultLoggerFlags = 13;
constexpr size_t kTableSizeHint = 24;

}  // namespace

extern "C" {

// ns and dtd_uri are copied, while data is kept as the caller's pointer and must stay valid as
// long as the capability checker uses it. A null ns, dtd_uri or cap_checker stops the process.
vorn_server_t *vorn_server_new(const char *ns, const char *dtd_uri,
                               vorn_capability_checker_t cap_checker, void *data, int major,
                               int minor)
{
    VORN_REQUIRE(0 != ns && 0 != dtd_uri && 0 != cap_checker,
                 "0 != ns && 0 != dtd_uri && 0 != cap_checker");
    // libxml2 starts itself lazily on first use, which races when a host
    // runs its first requests on several threads at once: start it here.
    xmlInitParser();
    auto *s = static_cast<vorn_server_t *>(mempool_zalloc(pool(), sizeof(vorn_server_t)));
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    s->cap_checker = cap_checker;
    s->major = major;
    s->minor = minor;
    s->data = data;
    s->schema_validator = 0;
    s->logger = nullptr;
    s->logger_flags = kDefaultLoggerFlags;
    s->dispatcher = nullptr;
    s->utf8_mode = V_UTF8_IGNORE_ERRORS;
    s->validate_empty_flags = 0;

    // Each nested step runs only if the one before succeeded. On failure, control falls out
    // through the releases in reverse order and ends at the shared ENOMEM return.
    s->lock = mutex_new();
    if (s->lock) {
        s->name_space = mempool_strdup(pool(), ns);
        if (s->name_space) {
            s->dtd_uri = mempool_strdup(pool(), dtd_uri);
            if (s->dtd_uri) {
                // The table finds an entry's key at this offset inside the entry, and gets the
                // pool's free function for releasing entries.
                s->apitable =
                    hashtab_new(offsetof(vorn_handler_t, key), kTableSizeHint, hashtab_string_hash,
                                hashtab_string_compare, mempool_default_free);
                if (s->apitable)
                    return s;
                release(s->dtd_uri);
            }
            release(s->name_space);
        }
        mutex_delete(s->lock);
    }
    release(s);
    errno = ENOMEM;
    return nullptr;
}

// Takes no lock, and deletes the lock itself, so no request or registration may still be using the
// server.
void vorn_server_free(vorn_server_t *server)
{
    if (!server)
        return;
    hashtab_delete(server->apitable);
    release(server->dtd_uri);
    release(server->name_space);
    mutex_delete(server->lock);
    std::memset(server, 0, sizeof(*server));
    release(server);
}

int vorn_set_dtd_uri(vorn_server_t *server, const char *dtd_uri)
{
    // The new copy is made first, so that running out of memory leaves the old URI in place.
    char *copy = mempool_strdup(pool(), dtd_uri);
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    release(server->dtd_uri);
    server->dtd_uri = copy;
    return 0;
}

// The entry borrows both api and its apiname as the key, so the record must outlive the
// registration.
bool_t vorn_add_handler(vorn_server_t *server, vorn_apilist_t *api, void *data)
{
    auto *h = static_cast<vorn_handler_t *>(mempool_zalloc(pool(), sizeof(vorn_handler_t)));
    if (!h)
        return 0;
    h->key = api->apiname;
    h->api = api;
    h->data = data;
    mutex_lock(server->lock);
    int rc = hashtab_add(server->apitable, h);
    mutex_unlock(server->lock);
    if (rc != HASHTAB_OK) {
        // The table did not take the entry, so it is still ours to free.
        release(h);
        return 0;
    }
    return 1;
}

// Gives 0 when the table does not report a removal. The API record and its data stay with whoever
// registered them.
bool_t vorn_remove_handler(vorn_server_t *server, const char *name)
{
    mutex_lock(server->lock);
    int rc = hashtab_remove(server->apitable, name);
    mutex_unlock(server->lock);
    return rc == HASHTAB_OK;
}

// The array ends at the record with a null apiname. A failure does not stop the loop: if the
// second of three records fails, the first and third are still registered and the result is 0.
bool_t vorn_add_handler_array(vorn_server_t *server, vorn_apilist_t *apis, void *data)
{
    bool_t all = 1;
    for (vorn_apilist_t *a = apis; a->apiname; ++a)
        if (!vorn_add_handler(server, a, data))
            all = 0;
    return all;
}

bool_t vorn_remove_handler_array(vorn_server_t *server, vorn_apilist_t *apis)
{
    bool_t all = 1;
    for (vorn_apilist_t *a = apis; a->apiname; ++a)
        if (!vorn_remove_handler(server, a->apiname))
            all = 0;
    return all;
}

void vorn_set_logger(vorn_server_t *server, vorn_logger_t logger) { server->logger = logger; }
void vorn_set_logger_flags(vorn_server_t *server, uint32_t flags) { server->logger_flags = flags; }
uint32_t vorn_get_logger_flags(vorn_server_t *server) { return server->logger_flags; }
// A dispatcher, once set, runs in place of the API record's own func; null goes back to func.
void vorn_set_dispatcher(vorn_server_t *server, vorn_dispatcher_t dispatcher)
{
    server->dispatcher = dispatcher;
}
void vorn_set_validate_empty_flags(vorn_server_t *server, uint32_t flags)
{
    server->validate_empty_flags = flags;
}
uint32_t vorn_get_validate_empty_flags(vorn_server_t *server)
{
    return server->validate_empty_flags;
}
// Applies when a handler's result holds invalid UTF-8: substitute repairs it, fail replaces it
// with an "Internal Error" result, and any other mode sends it as it is.
void vorn_set_utf8_mode(vorn_server_t *server, vorn_utf8_mode_t mode) { server->utf8_mode = mode; }
vorn_utf8_mode_t vorn_get_utf8_mode(vorn_server_t *server) { return server->utf8_mode; }
// Takes no server: readers of all servers share this limit and fetch it when they start a
// document.
void vorn_set_max_attributes(int count) { quilan::detail::reader_max_attributes_set(count); }
int vorn_get_max_attributes(void)
{
    return quilan::detail::effective_max_attributes(quilan::detail::reader_max_attributes());
}

int vorn_is_typedef_type(const char *) { return 0; }

// The entry is only read while the lock is held, and the call keeps copies
// of the record pointer and registration data: a concurrent removal may
// free the entry at any time after the unlock without affecting the call.
bool_t qn_vorn_find_api(vorn_t *ctx, const char *name)
{
    vorn_server_t *s = ctx->server;
    vorn_apilist_t *api = nullptr;
    void *data = nullptr;
    mutex_lock(s->lock);
    auto *h = static_cast<vorn_handler_t *>(hashtab_get(s->apitable, name));
    if (h) {
        api = h->api;
        data = h->data;
    }
    mutex_unlock(s->lock);
    if (!api)
        return 0;
    if (!api->apiname || std::strcmp(api->apiname, name) != 0)
        return 0;
    // Registration does not check the namespace, so a record from a foreign one can be added but
    // is never found here. The context is changed only after all checks pass.
    if (!api->name_space || std::strcmp(api->name_space, s->name_space) != 0)
        return 0;
    ctx->api = api;
    ctx->data = data;
    return 1;
}

void qn_vorn_schema_validator_on(vorn_server_t *server)
{
    // Relaxed order is enough: requests may set the flag concurrently, but it publishes no other
    // data.
    __atomic_store_n(&server->schema_validator, 1, __ATOMIC_RELAXED);
}

bool_t qn_vorn_schema_validator(const vorn_server_t *server)
{
    return __atomic_load_n(&server->schema_validator, __ATOMIC_RELAXED);
}

vorn_t *qn_apicontext_new(vorn_server_t *server, const char *username)
{
    if (!server || !username) {
        errno = EINVAL;
        return nullptr;
    }
    // Zeroed memory matters: qn_vorn_handler frees buff.text if it is not null, and the optional
    // strings must start out null.
    auto *ctx = static_cast<vorn_t *>(mempool_zalloc(pool(), sizeof(vorn_t)));
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    ctx->server = server;
    ctx->username = mempool_strdup(pool(), username);
    if (!ctx->username) {
        release(ctx);
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

// The server is only borrowed and stays. Reply text still in buff would be lost here, so it must
// be taken out first, as qn_vorn_handler does.
void qn_apicontext_free(vorn_t *ctx)
{
    if (!ctx)
        return;
    release(ctx->username);
    release(ctx->app_name);
    release(ctx->api_intent);
    std::memset(ctx, 0, sizeof(*ctx));
    release(ctx);
}

}  // extern "C"
