/* Where the library's own messages go: the one-line explanations that some
 * setters, the XML reader, the session transport's connect and the
 * library's log write for the program's user. By default they go to
 * standard error (the session transport's connect lines to standard
 * output); a handler set here receives each of them instead, and without
 * one the streams get the same bytes as before.
 *
 * Not routed: the traces that a program asks for with its debug switches
 * (http_set_snoop, qn_xml_debug / XMLDEBUG, the debug styles), which go
 * where their headers say, the output of the printers, and the text of an
 * assertion that stops the process, which always goes to standard error. */
#ifndef QUILAN_MESSAGES_H
#define QUILAN_MESSAGES_H

#include "quilan/export.h"

QN_BEGIN_DECLS

/* Receives one message without the line end that ends it on a stream;
 * the text is valid for the call only. data is the pointer given with the
 * handler. It may run on any thread that calls into the library, and on
 * several at once. It must not call back into the library's client,
 * server or appliance functions. errno is restored after it returns. */
typedef void (*qn_message_handler_t)(void *data, const char *message);

/* Sets the handler for every message from now on; a null fn restores the
 * default streams. Thread-safe: a message being written on another thread
 * while the handler changes reaches either the old or the new one. */
QN_EXPORT void qn_set_message_handler(qn_message_handler_t fn, void *data);

QN_END_DECLS

#endif
