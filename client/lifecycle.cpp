// Library start-up and shut-down, the load and unload hooks, and the
// process-wide texts of the client.
#include <cerrno>
#include <cstring>

#include "client/client_internal.h"
#include "platform/support.h"
#include "quilan/reply.h"

namespace {

// Written by start-up, shut-down and the application-name setter only, which
// run before and after API traffic.
int qn_inuse = 0;
char *tolva_platform = nullptr;
char *tolva_app_name = nullptr;

void copy_cut(char *buf, int size, const char *text)
{
    if (size <= 0)
        return;
    size_t n = std::strlen(text);
    if (n >= static_cast<size_t>(size))
        n = static_cast<size_t>(size) - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

}  // namespace

extern "C" {

const char *qn_client_platform(void) { return tolva_platform; }

void app_init(void) {}

void app_fini(void)
{
    thread_atexit();
    mempool_shutdown();
    // The pool keeps releasing blocks normally after its shut-down, so the
    // texts released here go back safely.
    qn_shutdown();
}

int qn_startup(char *errbuff, int errbuffsize)
{
    if (!errbuff) {
        errno = EINVAL;
        return 0;
    }
    if (qn_inuse) {
        copy_cut(errbuff, errbuffsize, "qn_startup failed: already in use");
        return 0;
    }
    qn_inuse = 1;
    util_path_init(0);
    if (!tolva_platform) {
        const char *info = util_platform_info();
        tolva_platform = mempool_strdup(mempool_default(), info ? info : "");
    }
    xml_global_init();
    return 1;
}

int qn_startup_without_broxadmin(char *errbuff, int errbuffsize)
{
    return qn_startup(errbuff, errbuffsize);
}

int qn_is_started(void) { return qn_inuse; }

void qn_shutdown(void)
{
    if (!qn_inuse)
        return;
    xml_global_free();
    mempool_free(mempool_default(), tolva_platform);
    tolva_platform = nullptr;
    mempool_free(mempool_default(), tolva_app_name);
    tolva_app_name = nullptr;
    qn_inuse = 0;
}

int qn_server_set_application_name(const char *app_name)
{
    if (!app_name) {
        errno = EINVAL;
        return 0;
    }
    mempool_free(mempool_default(), tolva_app_name);
    tolva_app_name = mempool_strdup(mempool_default(), app_name);
    if (!tolva_app_name) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

const char *qn_server_get_application_name(void) { return tolva_app_name; }

}  // extern "C"
