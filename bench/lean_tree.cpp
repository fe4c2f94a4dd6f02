// The lean tree builder (see lean_tree.h).
#include "lean_tree.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>

#include "platform/support.h"

namespace bench {
namespace {

// Builds an element tree from the callbacks of libxml2's push parser. parse() feeds the document
// in pieces, and on_start, on_end and on_text forward to start(), end() and text(), which work on
// open_, the innermost open element. Memory comes from take(), either carved from blocks that the
// next parse reuses or taken singly from the pool. In pool mode parse() gives nothing back, so
// blocks gather until release() or the destructor runs.
constexpr size_t kBlock = 1 << 20;

void on_start(void *ctx, const xmlChar *name, const xmlChar **atts)
{
    static_cast<lean_tree *>(ctx)->start(reinterpret_cast<const char *>(name),
                                         reinterpret_cast<const char **>(atts));
}

void on_end(void *ctx, const xmlChar *) { static_cast<lean_tree *>(ctx)->end(); }

void on_text(void *ctx, const xmlChar *ch, int len)
{
    static_cast<lean_tree *>(ctx)->text(reinterpret_cast<const char *>(ch),
                                        static_cast<size_t>(len));
}

}  // namespace

lean_tree::lean_tree(bool from_pool) : from_pool_(from_pool) {}

lean_tree::~lean_tree()
{
    release();
    for (char *b : blocks_)
        std::free(b);
}

void lean_tree::release()
{
    for (void *p : pool_blocks_)
        mempool_free(mempool_default(), p);
    pool_blocks_.clear();
}

void *lean_tree::take(size_t n)
{
    if (from_pool_) {
        void *p = mempool_alloc(mempool_default(), n);
        if (!p)
            std::abort();
        pool_blocks_.push_back(p);
        return p;
    }
    // Rounds up to a multiple of 8 so the next piece is aligned for a node: 13 becomes 20 & ~7 =
    // 16.
    n = (n + 7) & ~size_t(7);
    if (n > left_) {
        if (n > kBlock)
            std::abort();  // the benchmark's texts are short
        // Blocks from block_ on are left over from an earlier parse and are used again before a
        // new one is allocated.
        if (block_ == blocks_.size()) {
            char *b = static_cast<char *>(std::malloc(kBlock));
            if (!b)
                std::abort();
            blocks_.push_back(b);
        }
        at_ = blocks_[block_++];
        left_ = kBlock;
    }
    void *p = at_;
    at_ += n;
    left_ -= n;
    return p;
}

char *lean_tree::copy(const char *s, size_t n)
{
    char *p = static_cast<char *>(take(n + 1));
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

void lean_tree::start(const char *name, const char **atts)
{
    auto *n = static_cast<lean_node *>(take(sizeof(lean_node)));
    std::memset(n, 0, sizeof *n);
    n->name = copy(name, std::strlen(name));
    if (atts) {
        size_t k = 0;
        while (atts[k])
            k += 2;
        // Two attributes arrive as four strings and a null, so k is 4 and the list needs 5
        // pointers.
        auto **a = static_cast<const char **>(take((k + 1) * sizeof(char *)));
        for (size_t i = 0; i < k; ++i)
            a[i] = copy(atts[i], std::strlen(atts[i]));
        a[k] = nullptr;
        n->attrs = a;
    }
    n->parent = open_;
    if (open_) {
        // Keeping the last child makes appending a sibling one step, however many there are.
        if (open_->last)
            open_->last->next = n;
        else
            open_->first = n;
        open_->last = n;
    } else {
        root_ = n;
    }
    open_ = n;
    ++nodes_;
}

void lean_tree::end()
{
    if (open_)
        open_ = open_->parent;
}

void lean_tree::text(const char *s, size_t n)
{
    if (!open_)
        return;
    lean_node *e = open_;
    if (!e->text) {
        e->text = copy(s, n);
        e->text_len = n;
        return;
    }
    // The parser may deliver one element's text in several calls. The old copy is not freed here;
    // it goes with its block.
    char *joined = static_cast<char *>(take(e->text_len + n + 1));
    std::memcpy(joined, e->text, e->text_len);
    std::memcpy(joined + e->text_len, s, n);
    joined[e->text_len + n] = '\0';
    e->text = joined;
    e->text_len += n;
}

void lean_tree::parse(const std::string &doc, size_t piece)
{
    // Rewinds to the first block without freeing any, so nodes of the previous tree get
    // overwritten.
    block_ = 0;
    at_ = nullptr;
    left_ = 0;
    root_ = open_ = nullptr;
    nodes_ = 0;
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.startElement = on_start;
    h.endElement = on_end;
    h.characters = on_text;
    h.cdataBlock = on_text;
    // A value of 1 instead of the SAX2 magic number makes libxml2 use the startElement and
    // endElement callbacks without namespaces.
    h.initialized = 1;
    const size_t first = doc.size() < piece ? doc.size() : piece;
    xmlParserCtxtPtr p =
        xmlCreatePushParserCtxt(&h, this, doc.data(), static_cast<int>(first), nullptr);
    if (!p)
        std::abort();
    // 250 bytes in pieces of 100 go in as 100 at creation, then 100 and 50 here.
    for (size_t at = first; at < doc.size(); at += piece) {
        const size_t n = doc.size() - at < piece ? doc.size() - at : piece;
        xmlParseChunk(p, doc.data() + at, static_cast<int>(n), 0);
    }
    xmlParseChunk(p, nullptr, 0, 1);
    // Freeing the context does not free a document attached to it.
    if (p->myDoc)
        xmlFreeDoc(p->myDoc);
    xmlFreeParserCtxt(p);
}

}  // namespace bench
