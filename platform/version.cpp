// The runtime version text: the library's version and those of the XML and
// TLS libraries that the process runs with.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <libxml/xmlversion.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>

#include "quilan/version.h"

namespace {

char g_text[128];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// libxml2 gives its version as the number MMmmpp (with an optional suffix
// after the digits); the text shows it as M.m.p.
void make_text()
{
    long n = std::strtol(xmlParserVersion, nullptr, 10);
    std::snprintf(g_text, sizeof g_text, "quilan %s libxml2/%ld.%ld.%ld OpenSSL/%s",
                  QN_VERSION_STRING, n / 10000, n / 100 % 100, n % 100,
                  OpenSSL_version(OPENSSL_VERSION_STRING));
}

}  // namespace

extern "C" const char *qn_version(void)
{
    pthread_once(&g_once, make_text);
    return g_text;
}
