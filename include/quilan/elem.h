/* Element trees: nodes with a name, attributes, optional text content and an
 * ordered child list; typed child accessors; the XML writer and printers. */
#ifndef QUILAN_ELEM_H
#define QUILAN_ELEM_H

#include <stdint.h>
#include <stdio.h>
#include "quilan/platform.h"

QN_BEGIN_DECLS

/* ---- Element node ------------------------------------------------------ */

/* An owned name and the content are default-pool texts, which may share the
 * node's own block: replace one with mempool_free and a new pool text (as
 * qn_elem_set_content does), and never keep the pointer past the node. */
typedef struct qn_elem {
    const char *name;          /* owned unless name_is_const */
    strtab_t *attr;            /* attributes, or null until the first qn_attr_set */
    char *contents;            /* owned text; null means "no content" */
    struct qn_elem *children;  /* first child */
    struct qn_elem *lastchild; /* last child, where qn_child_add appends */
    struct qn_elem *next;      /* next sibling in the parent's list */
    bool_t name_is_const;      /* nonzero: name is borrowed, never freed */
} qn_elem_t;

/* Cursor over an element's children; a plain value, holds no reference. */
typedef struct qn_elem_iter {
    qn_elem_t *next; /* the child that the next step returns */
} qn_elem_iter_t;

/* One entry of an element stack (reply parser, XML reader). Entry 0 owns the
 * document's root; deeper entries point into that tree. */
typedef struct qn_elem_stack {
    qn_elem_t *elem;   /* element open at this depth */
    char *pcdata;      /* the parent's character data, parked here */
    size_t pcdata_len; /* allocated size of pcdata */
} qn_elem_stack_t;

/* New element with a copy of name; null with errno EINVAL (null name) or
 * ENOMEM. The caller owns it. */
QN_EXPORT qn_elem_t *qn_elem_new(const char *name);
/* As qn_elem_new, borrowing name, which must outlive the element. */
QN_EXPORT qn_elem_t *qn_elem_new_const_name(const char *name);
/* Frees the element, its attributes, content and all children; does not
 * unlink it from a parent. Null is ignored. */
QN_EXPORT void qn_elem_free(qn_elem_t *e);

/* Appends c as t's last child, which t then owns; returns c. Null argument:
 * EINVAL, null. c must not be in another list (assertion). */
QN_EXPORT qn_elem_t *qn_child_add(qn_elem_t *t, qn_elem_t *c);
/* Unlinks todetach from parent's children and gives it back to the caller;
 * not a child: nothing happens. Null argument: EINVAL. */
QN_EXPORT void qn_child_detach(qn_elem_t *parent, qn_elem_t *todetach);
/* Moves every child of parent, in order, after new_parent's children. */
QN_EXPORT void qn_child_reattach_all(qn_elem_t *parent, qn_elem_t *new_parent);
/* First child named name (exact), or null; a miss leaves errno alone. */
QN_EXPORT qn_elem_t *qn_elem_child(const qn_elem_t *e, const char *name);
/* 1 when e has a child, else 0; null: EINVAL, 0. */
QN_EXPORT bool_t qn_elem_has_children(const qn_elem_t *e);

/* Sets (or replaces) an attribute; the table keeps copies. 1, or 0 on
 * failure (EINVAL for a null argument, ENOMEM when no table can be made). */
QN_EXPORT bool_t qn_attr_set(qn_elem_t *e, const char *name, const char *value);
/* The attribute's value, owned by the element, or null when absent. */
QN_EXPORT const char *qn_attr_get(const qn_elem_t *e, const char *name);
/* The name, or "" without one; null element: null, errno untouched. */
QN_EXPORT const char *qn_elem_get_name(const qn_elem_t *e);
/* The content, or "" without one; null element: null, errno untouched. */
QN_EXPORT const char *qn_elem_get_content(const qn_elem_t *e);
/* Replaces the content by a copy of value (which may be the element's own
 * content). 1, or 0 with EINVAL / ENOMEM, the old content kept. */
QN_EXPORT bool_t qn_elem_set_content(qn_elem_t *e, const char *value);

/* Iterator over e's children (an empty one for null e). */
QN_EXPORT qn_elem_iter_t qn_child_iterator(const qn_elem_t *e);
/* The child under the cursor, or null at the end; the cursor moves on first,
 * so the returned child may be detached. it must not be null (assertion). */
QN_EXPORT qn_elem_t *qn_iterator_next(qn_elem_iter_t *it);

/* Releases a text or buffer that the library handed out; null is ignored. */
QN_EXPORT void qn_free(void *p);

/* ---- Typed child accessors -------------------------------------------- */

/* Each adder appends a child named name whose content is the value's text
 * ("true"/"false", decimal digits) and returns it (owned by parent); null on
 * failure (EINVAL for a null argument, ENOMEM), leaving parent unchanged.
 * The const forms borrow name, which must outlive the child. */
QN_EXPORT qn_elem_t *qn_child_add_string(qn_elem_t *parent, const char *name, const char *value);
/* As qn_child_add_string, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_string(qn_elem_t *parent, const char *name,
                                               const char *value);
/* A child holding "true" for any nonzero value, else "false". */
QN_EXPORT qn_elem_t *qn_child_add_bool(qn_elem_t *parent, const char *name, bool_t value);
/* As qn_child_add_bool, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_bool(qn_elem_t *parent, const char *name, bool_t value);
/* A child holding value in decimal ("-" for a negative one). */
QN_EXPORT qn_elem_t *qn_child_add_int(qn_elem_t *parent, const char *name, int value);
/* As qn_child_add_int, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_int(qn_elem_t *parent, const char *name, int value);
/* A child holding value in decimal. */
QN_EXPORT qn_elem_t *qn_child_add_uint32(qn_elem_t *parent, const char *name, uint32_t value);
/* As qn_child_add_uint32, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_uint32(qn_elem_t *parent, const char *name, uint32_t value);
/* A child holding value in decimal ("-" for a negative one). */
QN_EXPORT qn_elem_t *qn_child_add_int64(qn_elem_t *parent, const char *name, int64_t value);
/* As qn_child_add_int64, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_int64(qn_elem_t *parent, const char *name, int64_t value);
/* A child holding value in decimal. */
QN_EXPORT qn_elem_t *qn_child_add_uint64(qn_elem_t *parent, const char *name, uint64_t value);
/* As qn_child_add_uint64, borrowing name. */
QN_EXPORT qn_elem_t *qn_child_const_add_uint64(qn_elem_t *parent, const char *name, uint64_t value);

/* Getters read the first child named name. Without such a child the string
 * getter returns null and the others deflt, errno untouched; a null argument
 * sets EINVAL (and gives null / deflt). Numbers are read in base 10 from the
 * start of the text, an overflow of 64 bits clamped; non-numbers read as
 * 0. */
QN_EXPORT const char *qn_child_get_string(const qn_elem_t *e, const char *name);
/* The child's number as an int: the low 32 bits of the 64-bit reading. */
QN_EXPORT int qn_child_get_int(const qn_elem_t *e, const char *name, int deflt);
/* The child's number as a uint32_t: the low 32 bits of the unsigned
 * 64-bit reading. */
QN_EXPORT uint32_t qn_child_get_uint32(const qn_elem_t *e, const char *name, uint32_t deflt);
/* The child's number, clamped to INT64_MIN and INT64_MAX. */
QN_EXPORT int64_t qn_child_get_int64(const qn_elem_t *e, const char *name, int64_t deflt);
/* The child's number, UINT64_MAX on overflow; a leading "-" negates it
 * modulo 2 to the 64th. */
QN_EXPORT uint64_t qn_child_get_uint64(const qn_elem_t *e, const char *name, uint64_t deflt);
/* 0 when the content is "0", "no", "off" or "false" (any case), else 1. */
QN_EXPORT bool_t qn_child_get_bool(const qn_elem_t *e, const char *name, bool_t deflt);
/* 1 for "true", "1", "t"; 0 for "false", "0", "f" (any case); else -1.
 * Null text: EINVAL, -1. */
QN_EXPORT int qn_validate_bool(const char *s);

/* ---- XML writer and printers ------------------------------------------ */

/* Output callback: receives each piece of the text (null-terminated) and the
 * caller's pointer; nonzero to go on, 0 to stop the write. Where the text is
 * cut into pieces carries no meaning. */
typedef int (*qn_elem_output_cb_t)(const char *piece, void *data);
/* Child-writer hook: has the shape of qn_elem_encode_cb and writes one child
 * (with its subtree). */
typedef bool_t (*qn_elem_writer_t)(const qn_elem_t *e, int indent, const char *ns,
                                   qn_elem_output_cb_t cb, void *data, bool_t encode_special_char);

/* State of the in-memory printer. */
typedef struct qn_sprint_data {
    char **strp;           /* the text being built (default pool), or null */
    size_t *sizep;         /* current length of the text */
    size_t *initial_sizep; /* allocated size reserved so far; 0 at start */
} qn_sprint_data_t;

/* Writes e as XML to cb: indent >= 0 is the pretty layout starting with
 * indent spaces (children 8 further in), a negative indent the compact one;
 * ns is a prefix put before every element and attribute name (may be "");
 * encode_special_char escapes the content. Each child is written through
 * child_writer. With qn_elem_encode_cb as child_writer the whole tree is
 * written in one walk that keeps its open elements in pool memory, so any
 * depth costs a constant amount of stack. Any other hook is called once for
 * each child of e; a hook that writes its child by calling back in with
 * itself (to wrap every element) costs its own frame and some 650 bytes of
 * the writer's on the stack for each level of the tree: such a hook suits
 * only trees of bounded depth, and should hand a child it need not wrap to
 * qn_elem_encode_cb. 1 when all was written, 0 when a callback or child
 * failed or memory ran out (ENOMEM); null e, ns, cb or child_writer: EINVAL,
 * 0. */
QN_EXPORT bool_t qn_elem_encode_cb_common(const qn_elem_t *e, int indent, const char *ns,
                                          qn_elem_output_cb_t cb, void *data,
                                          bool_t encode_special_char,
                                          qn_elem_writer_t child_writer);
/* qn_elem_encode_cb_common with itself as the child writer. */
QN_EXPORT bool_t qn_elem_encode_cb(const qn_elem_t *e, int indent, const char *ns,
                                   qn_elem_output_cb_t cb, void *data, bool_t encode_special_char);
/* The XML text of e (escaping on) as a new text released with qn_free; null
 * when writing fails or for a null e or ns (EINVAL). */
QN_EXPORT char *qn_elem_encode(const qn_elem_t *e, int indent, const char *ns);
/* qn_elem_encode(e, 0, ""): the pretty layout. */
QN_EXPORT char *qn_elem_sprintf(const qn_elem_t *e);
/* Appends the compact layout of e to *strp (null or a default-pool text) of
 * length *sizep, updating both. 1, or 0 on failure with *strp / *sizep
 * describing the (terminated) text written so far, still the caller's. */
QN_EXPORT bool_t qn_elem_sprintf_compact(char **strp, size_t *sizep, const qn_elem_t *e);
/* Writes the pretty layout to fp; null fp or e: EINVAL, 0; 0 with ENOMEM
 * when memory ran out while walking a deep tree; else 1. Stream write
 * errors are not detected. */
QN_EXPORT bool_t qn_elem_printf_pretty(FILE *fp, const qn_elem_t *e);
/* qn_elem_printf_pretty on standard output. */
QN_EXPORT bool_t qn_elem_printf_stdout(const qn_elem_t *e);

QN_END_DECLS

#endif
