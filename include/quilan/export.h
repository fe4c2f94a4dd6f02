/* Export macro and version of the quilan library. */
#ifndef QUILAN_EXPORT_H
#define QUILAN_EXPORT_H

#define QUILAN_VERSION_MAJOR 1
#define QUILAN_VERSION_MINOR 0
#define QUILAN_VERSION_PATCH 0
#define QUILAN_VERSION_NUM \
    ((QUILAN_VERSION_MAJOR << 16) | (QUILAN_VERSION_MINOR << 8) | QUILAN_VERSION_PATCH)
/* The library's release string, sent in every request document. */
#define TOLVA_VERSION "1.0.0"

/* Namespace URIs of the API request and reply documents, and of the
 * cache-appliance admin documents. */
#define QN_API_NAMESPACE_URI "http://quilan.example/dorvan/admin"
#define JV_API_NAMESPACE_URI "http://quilan.example/jorvelle/admin"

#if defined(QUILAN_BUILDING)
#  define QN_EXPORT __attribute__((visibility("default")))
#else
#  define QN_EXPORT
#endif

#ifdef __cplusplus
#  define QN_BEGIN_DECLS extern "C" {
#  define QN_END_DECLS }
#else
#  define QN_BEGIN_DECLS
#  define QN_END_DECLS
#endif

#endif
