// The attribute count of start tags, scanned as a document's bytes are
// pushed (attr_guard.h).
#include "reply/attr_guard.h"
#include "platform/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can make code for a later instruction set than the
// build's, the block steps also come in AVX2, taken when the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#define QN_SCAN_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "reply/reply_internal.h"

namespace quilan::detail {

namespace {

int g_reader_max_attributes = 0;

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool quote(unsigned char c) { return c == '"' || c == '\''; }

// The bytes that end a name inside a tag.
struct delimiter_table {
    bool is[256] = {};
    constexpr delimiter_table()
    {
        constexpr char kEnds[] = " \t\r\n>/=\"'<";
        for (size_t i = 0; i + 1 < sizeof kEnds; ++i)
            is[static_cast<unsigned char>(kEnds[i])] = true;
    }
};
constexpr delimiter_table kDelimiters;

bool delimits(unsigned char c) { return kDelimiters.is[c]; }

// The first c in [p, end), or null; 16 bytes a step where the machine has
// the instructions for it (most texts and end tags are a few bytes, too
// short for the library's search to pay off).
inline const char *find_byte(const char *p, const char *end, char c)
{
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(c);
    for (; end - p >= 16; p += 16) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want)));
        if (hits)
            return p + __builtin_ctz(hits);
    }
#endif
    for (; p < end; ++p)
        if (*p == c)
            return p;
    return nullptr;
}

constexpr long kBlock = 64;
constexpr int kBlockTags = kBlock / 2;

// A counted attribute is a byte that follows a blank, '/' or a closing
// quote, and no two of them are adjacent: a start tag of n bytes from its
// '<' to its '>' holds fewer than n / 2. One shorter than twice the limit
// cannot be refused.
inline bool tag_short(const char *lt, const char *gt, int limit)
{
    return static_cast<size_t>(gt - lt) < 2 * static_cast<size_t>(limit);
}

// The byte after a '<' opens a start tag whose first byte is a plain name
// byte (the byte machine takes any byte but these as the name's first).
inline bool opens_start_tag(unsigned char c)
{
    return c > ' ' && c != '/' && c != '!' && c != '?' && c != '<' && c != '>' && !quote(c);
}

#if defined(__SSE2__)
// The bits of the 16 bytes at p equal to c.
inline unsigned bytes_equal(__m128i got, char c)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, _mm_set1_epi8(c))));
}
#endif

// The masks of one block: bit i for byte p[i].
struct block_masks {
    uint64_t lt = 0, gt = 0, dq = 0, sq = 0, odd = 0;  // odd: '!' or '?'
};

inline block_masks classify(const char *p)
{
    block_masks m;
#if defined(__SSE2__)
    // '\'', '!' and '?' are rare: their masks are made only when the
    // block holds one.
    __m128i singles = _mm_setzero_si128(), odds = _mm_setzero_si128();
    uint64_t quotes = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
        const int at = 16 * i;
        m.lt |= uint64_t(bytes_equal(got, '<')) << at;
        m.gt |= uint64_t(bytes_equal(got, '>')) << at;
        const __m128i single = _mm_cmpeq_epi8(got, _mm_set1_epi8('\''));
        const __m128i both = _mm_or_si128(_mm_cmpeq_epi8(got, _mm_set1_epi8('"')), single);
        quotes |= uint64_t(static_cast<unsigned>(_mm_movemask_epi8(both))) << at;
        singles = _mm_or_si128(singles, single);
        odds = _mm_or_si128(odds, _mm_or_si128(_mm_cmpeq_epi8(got, _mm_set1_epi8('!')),
                                               _mm_cmpeq_epi8(got, _mm_set1_epi8('?'))));
    }
    const bool any_single = _mm_movemask_epi8(singles) != 0;
    const bool any_odd = _mm_movemask_epi8(odds) != 0;
    if (any_single || any_odd) {
        for (int i = 0; i < 4; ++i) {
            const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
            const int at = 16 * i;
            m.sq |= uint64_t(bytes_equal(got, '\'')) << at;
            m.odd |= uint64_t(bytes_equal(got, '!') | bytes_equal(got, '?')) << at;
        }
    }
    m.dq = quotes & ~m.sq;
#else
    for (int i = 0; i < kBlock; ++i) {
        const uint64_t bit = uint64_t(1) << i;
        switch (p[i]) {
            case '<': m.lt |= bit; break;
            case '>': m.gt |= bit; break;
            case '"': m.dq |= bit; break;
            case '\'': m.sq |= bit; break;
            case '!':
            case '?': m.odd |= bit; break;
            default: break;
        }
    }
#endif
    return m;
}

#if defined(QN_SCAN_AVX2)
__attribute__((target("avx2"))) inline uint64_t bytes_equal_avx2(__m256i lo, __m256i hi, char c)
{
    const __m256i want = _mm256_set1_epi8(c);
    const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, want)));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, want)));
    return uint64_t(high) << 32 | low;
}

__attribute__((target("avx2"))) inline block_masks classify_avx2(const char *p)
{
    block_masks m;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    m.lt = bytes_equal_avx2(lo, hi, '<');
    m.gt = bytes_equal_avx2(lo, hi, '>');
    const uint64_t quotes = bytes_equal_avx2(lo, hi, '"') | bytes_equal_avx2(lo, hi, '\'');
    const __m256i odd_lo = _mm256_or_si256(_mm256_cmpeq_epi8(lo, _mm256_set1_epi8('!')),
                                           _mm256_cmpeq_epi8(lo, _mm256_set1_epi8('?')));
    const __m256i odd_hi = _mm256_or_si256(_mm256_cmpeq_epi8(hi, _mm256_set1_epi8('!')),
                                           _mm256_cmpeq_epi8(hi, _mm256_set1_epi8('?')));
    if (!_mm256_testz_si256(_mm256_or_si256(odd_lo, odd_hi), _mm256_or_si256(odd_lo, odd_hi)))
        m.odd = uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(odd_hi))) << 32 |
                static_cast<uint32_t>(_mm256_movemask_epi8(odd_lo));
    if (quotes)
        m.sq = bytes_equal_avx2(lo, hi, '\'');
    m.dq = quotes & ~m.sq;
    return m;
}
#endif

inline int highest(uint64_t bits) { return 63 - __builtin_clzll(bits); }
// The bits above bit i.
inline uint64_t above(int i) { return i >= 63 ? 0 : ~uint64_t(0) << (i + 1); }

// For the kBlock bytes at p, read in the text state: p itself when the
// byte machine must read them (a "<!" or "<?", an odd first byte of a tag
// holding a quote, or a tag at p that goes on past them), else where the
// scan goes on in the text state: past them, or at the '<' of a tag still
// open at their end. A quote is a value's when the last '<' that opened a
// tag is after the last '>' that closed one; the '<' and '>' of a value are
// taken out once its closing quote is found. Every tag that closes inside
// the block holds fewer than kBlockTags attributes.
template <block_masks (*Classify)(const char *)>
__attribute__((always_inline)) inline const char *markup_block(const char *p)
{
    block_masks m = Classify(p);
    if (m.odd & (m.lt << 1))
        return p;
    uint64_t quotes = m.dq | m.sq;
    // The first '<' after the last '>' (all of them until a '>' is seen).
    auto opener = [&m](uint64_t below) -> int {
        const uint64_t gts = m.gt & below;
        uint64_t lts = m.lt & below;
        if (gts)
            lts &= above(highest(gts));
        return lts ? __builtin_ctzll(lts) : -1;
    };
    while (quotes) {
        const int i = __builtin_ctzll(quotes);
        const int open = opener((uint64_t(1) << i) - 1);
        if (open < 0) {
            quotes &= quotes - 1;  // in text
            continue;
        }
        const char first = p[open + 1];
        if (first == '/') {
            quotes &= quotes - 1;  // in an end tag
            continue;
        }
        if (!opens_start_tag(static_cast<unsigned char>(first)))
            return p;
        const uint64_t same = (p[i] == '"' ? m.dq : m.sq) & above(i);
        if (!same)
            return open ? p + open : p;  // a value open at the block's end
        const int close = __builtin_ctzll(same);
        const uint64_t inside = above(i) & ((uint64_t(1) << close) - 1);
        m.lt &= ~inside;
        m.gt &= ~inside;
        quotes &= above(close);
    }
    const int open = opener(~uint64_t(0));
    if (open < 0)
        return p + kBlock;
    return p + open;
}

// The first of '>', '"' and '\'' in [p, end), or end.
inline const char *find_tag_byte(const char *p, const char *end)
{
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned hits =
            bytes_equal(got, '>') | bytes_equal(got, '"') | bytes_equal(got, '\'');
        if (hits)
            return p + __builtin_ctz(hits);
    }
#endif
    for (; p < end; ++p)
        if (*p == '>' || quote(static_cast<unsigned char>(*p)))
            return p;
    return end;
}

// The '>' that closes the start tag whose '<' is at lt, when it is within
// [lt, end) and the tag is too short to be refused; else null.
inline const char *short_tag_end(const char *lt, const char *end, int limit)
{
    const size_t room = 2 * static_cast<size_t>(limit);
    if (static_cast<size_t>(end - lt) > room)
        end = lt + room;
    for (const char *p = lt + 2; p < end;) {
        p = find_tag_byte(p, end);
        if (p == end)
            return nullptr;
        if (*p == '>')
            return tag_short(lt, p, limit) ? p : nullptr;
        p = find_byte(p + 1, end, *p);
        if (!p)
            return nullptr;
        ++p;
    }
    return nullptr;
}

// From p in the text state, markup passed a block or a tag at a time:
// where the byte machine must go on in the text state (p itself when it
// must read the bytes at p).
template <block_masks (*Classify)(const char *)>
__attribute__((always_inline)) inline const char *text_blocks(const char *p, const char *end,
                                                              int limit)
{
    while (end - p >= kBlock) {
        const char *open = markup_block<Classify>(p);
        if (open == p) {
            // A tag that goes on past 64 bytes: up to its '>' at once when
            // it is too short to be refused.
            if (*p != '<' || !opens_start_tag(static_cast<unsigned char>(p[1])))
                return p;
            const char *gt = short_tag_end(p, end, limit);
            if (!gt)
                return p;
            p = gt + 1;
            continue;
        }
        p = open;
        // A tag open at the block's end, up to its '>' at once.
        if (end - p > 2 && *p == '<') {
            const char *gt = nullptr;
            if (p[1] == '/')
                gt = find_byte(p + 2, end, '>');
            else if (opens_start_tag(static_cast<unsigned char>(p[1])))
                gt = short_tag_end(p, end, limit);
            if (!gt)
                return p;
            p = gt + 1;
        }
    }
    return p;
}

const char *text_blocks_own(const char *p, const char *end, int limit)
{
    return text_blocks<classify>(p, end, limit);
}

#if defined(QN_SCAN_AVX2)
__attribute__((target("avx2"))) const char *text_blocks_avx2(const char *p, const char *end,
                                                             int limit)
{
    return text_blocks<classify_avx2>(p, end, limit);
}

#endif

using text_blocks_fn = const char *(*)(const char *, const char *, int);

// The block steps of the CPU; the build's own when a test asks for them.
text_blocks_fn g_blocks_forced = nullptr;

text_blocks_fn cpu_blocks()
{
#if defined(QN_SCAN_AVX2)
    static const text_blocks_fn fn = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? text_blocks_avx2 : text_blocks_own;
    }();
    return fn;
#else
    return text_blocks_own;
#endif
}

inline const char *blocks(const char *p, const char *end, int limit)
{
    const text_blocks_fn forced = __atomic_load_n(&g_blocks_forced, __ATOMIC_RELAXED);
    return (forced ? forced : cpu_blocks())(p, end, limit);
}

// The end of the name at p: the first delimiter in [p, end), or end. Every
// delimiter is a byte below '?', which names mostly lack: 16 bytes are
// passed a step where no such byte is among them.
inline const char *skip_name(const char *p, const char *end)
{
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8('>');
    for (; end - p >= 16; p += 16) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        auto low =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(got, top), got)));
        for (; low; low &= low - 1) {
            const char *at = p + __builtin_ctz(low);
            if (delimits(static_cast<unsigned char>(*at)))
                return at;
        }
    }
#endif
    while (p < end && !delimits(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

}  // namespace

void reader_max_attributes_set(int limit)
{
    __atomic_store_n(&g_reader_max_attributes, limit > 0 ? limit : 0, __ATOMIC_RELAXED);
}

void scan_blocks_baseline(bool on)
{
    __atomic_store_n(&g_blocks_forced, on ? text_blocks_own : nullptr, __ATOMIC_RELAXED);
}

int reader_max_attributes() { return __atomic_load_n(&g_reader_max_attributes, __ATOMIC_RELAXED); }

bool attr_guard::scan(const char *bytes, size_t n)
{
    if (s_.state == at::refused)
        return false;
    if (!judged_ && !take_head(bytes, n)) {
        encoding_refused_ = true;
        s_.state = at::refused;
        return false;
    }
    // A local copy: stores through the bytes could alias the members.
    cursor s = s_;
    const bool ok = run(s, limit_, bytes, n);
    s_ = s;
    return ok;
}

bool attr_guard::run(cursor &s, int limit, const char *bytes, size_t n)
{
    const char *end = bytes + n;
    for (const char *p = bytes; p < end;) {
        // Text and quoted values make most of a document: skip them to
        // their end at once.
        if (s.state == at::value) {
            const char *hit = find_byte(p, end, s.quote);
            if (!hit)
                return true;
            p = hit + 1;
            s.state = at::tag_space;
            continue;
        }
        // With a limit of 32 or more (a tag within 64 bytes holds fewer
        // attributes), markup is passed a block or a tag at a time; the
        // steps below read on where that cannot be done.
        if (s.state == at::text && limit >= kBlockTags && end - p >= kBlock) {
            const char *stop = blocks(p, end, limit);
            if (stop != p) {
                p = stop;
                continue;
            }
        }
        if (s.state == at::text) {
            const char *hit = find_byte(p, end, '<');
            if (!hit)
                return true;
            p = hit + 1;
            s.state = at::lt;
            if (p == end)
                return true;
            // An end tag, or a start tag's name, the usual markup, at once;
            // the states are those the steps below would reach.
            const auto c = static_cast<unsigned char>(*p);
            if (c == '/') {
                s.run = 0;
                s.state = at::end_tag;
                ++p;
                continue;
            }
            if (c == '!' || c == '?' || delimits(c))
                continue;
            s.count = 0;
            s.run = 0;
            s.state = at::tag_name;
            ++p;
            p = skip_name(p, end);
            if (p == end)
                return true;
            if (*p == '>') {
                ++p;
                s.state = at::text;
            }
            continue;
        }
        // A whole attribute within the bytes, the common case, in one go.
        if (s.state == at::tag_space) {
            const char *q = p;
            while (q < end && blank(static_cast<unsigned char>(*q)))
                ++q;
            // Blanks leave the state as it is: they are passed once, never
            // scanned again for the next byte.
            p = q;
            if (q == end)
                return true;
            if (!delimits(static_cast<unsigned char>(*q))) {
                q = skip_name(q, end);
                if (q + 1 < end && *q == '=' && quote(static_cast<unsigned char>(q[1]))) {
                    const void *close =
                        std::memchr(q + 2, q[1], static_cast<size_t>(end - (q + 2)));
                    if (close) {
                        if (++s.count > limit) {
                            s.state = at::refused;
                            return false;
                        }
                        p = static_cast<const char *>(close) + 1;
                        continue;
                    }
                }
            }
        }
        // Names run to a blank or a delimiter.
        if (s.state == at::tag_name || s.state == at::attr_name) {
            p = skip_name(p, end);
            if (p == end)
                return true;
        } else if (s.state == at::end_tag) {
            const char *hit = find_byte(p, end, '>');
            if (!hit)
                return true;
            p = hit + 1;
            s.state = at::text;
            continue;
        }
        if (!step(s, limit, static_cast<unsigned char>(*p++))) {
            s.state = at::refused;
            return false;
        }
    }
    return true;
}

bool attr_guard::step(cursor &s, int limit, unsigned char c)
{
    // Ends a construct at '>' after at least `need` of `mark` in a row.
    auto closes = [&s, c](unsigned char mark, int need) {
        if (c == '>' && s.run >= need)
            return true;
        s.run = c == mark ? s.run + 1 : 0;
        return false;
    };
    switch (s.state) {
        case at::text:
            if (c == '<')
                s.state = at::lt;
            break;
        case at::lt:
            s.run = 0;
            if (c == '!')
                s.state = at::bang;
            else if (c == '?')
                s.state = at::pi;
            else if (c == '/')
                s.state = at::end_tag;
            else if (c == '<')
                s.state = at::lt;
            else if (c == '>' || blank(c))
                s.state = at::text;
            else {
                s.count = 0;
                s.state = at::tag_name;
            }
            break;
        case at::tag_name:
            if (c == '>')
                s.state = at::text;
            else if (blank(c) || c == '/')
                s.state = at::tag_space;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::value;
            }
            break;
        case at::tag_space:
        case at::after_name:
            if (c == '>')
                s.state = at::text;
            else if (c == '=')
                s.state = at::eq;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::value;
            } else if (c == '/')
                s.state = at::tag_space;
            else if (!blank(c)) {
                if (++s.count > limit)
                    return false;
                s.state = at::attr_name;
            }
            break;
        case at::attr_name:
            if (c == '>')
                s.state = at::text;
            else if (c == '=')
                s.state = at::eq;
            else if (blank(c))
                s.state = at::after_name;
            else if (c == '/')
                s.state = at::tag_space;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::value;
            }
            break;
        case at::eq:
            if (c == '>')
                s.state = at::text;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::value;
            } else if (!blank(c))
                s.state = at::attr_name;  // an unquoted value: not well-formed
            break;
        case at::value:
            if (c == static_cast<unsigned char>(s.quote))
                s.state = at::tag_space;
            break;
        case at::end_tag:
            if (c == '>')
                s.state = at::text;
            break;
        case at::bang:
            if (c == '-')
                s.state = at::bang_dash;
            else if (c == '[')
                s.state = at::cdata;
            else if (c == '>')
                s.state = at::text;
            else
                s.state = at::decl;
            break;
        case at::bang_dash:
            s.state = c == '-' ? at::comment : at::decl;
            s.run = 0;
            break;
        case at::comment:
            if (closes('-', 2))
                s.state = at::text;
            break;
        case at::cdata:
            if (closes(']', 2))
                s.state = at::text;
            break;
        case at::pi:
            if (closes('?', 1))
                s.state = at::text;
            break;
        case at::decl:
            if (c == '>')
                s.state = at::text;
            else if (c == '[')
                s.state = at::subset;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::decl_quote;
            }
            break;
        case at::decl_quote:
            if (c == static_cast<unsigned char>(s.quote))
                s.state = at::decl;
            break;
        case at::subset:
            if (c == ']')
                s.state = at::decl;
            else if (c == '<')
                s.state = at::subset_lt;
            break;
        case at::subset_lt:
            s.run = 0;
            s.state = c == '!' ? at::subset_bang : c == '?' ? at::subset_pi : at::subset_markup;
            break;
        case at::subset_bang: s.state = c == '-' ? at::subset_dash : at::subset_markup; break;
        case at::subset_dash:
            s.state = c == '-' ? at::subset_comment : at::subset_markup;
            s.run = 0;
            break;
        case at::subset_comment:
            if (closes('-', 2))
                s.state = at::subset;
            break;
        case at::subset_pi:
            if (closes('?', 1))
                s.state = at::subset;
            break;
        case at::subset_markup:
            if (c == '>')
                s.state = at::subset;
            else if (quote(c)) {
                s.quote = static_cast<char>(c);
                s.state = at::subset_quote;
            }
            break;
        case at::subset_quote:
            if (c == static_cast<unsigned char>(s.quote))
                s.state = at::subset_markup;
            break;
        case at::refused: return false;
    }
    return true;
}

bool attr_guard::take_head(const char *bytes, size_t n)
{
    for (size_t i = 0; i < n && !judged_; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // NUL bytes of UTF-16 and UCS-4, and a byte order mark, are skipped.
        if (c == 0 || (c >= 0x80 && head_len_ == 0))
            continue;
        head_[head_len_++] = static_cast<char>(c);
        static constexpr char kEbcdic[] = "\x4c\x6f\xa7\x94";  // "<?xm"
        static constexpr char kDecl[] = "<?xml";
        if (head_len_ <= 4 && std::memcmp(head_, kEbcdic, head_len_) == 0) {
            if (head_len_ == 4)
                return false;
            continue;
        }
        if (head_len_ <= 5 && std::memcmp(head_, kDecl, head_len_) != 0) {
            judged_ = true;  // no declaration: UTF-8, or as its mark says
            break;
        }
        if (head_len_ > 5 && head_[head_len_ - 2] == '?' && head_[head_len_ - 1] == '>')
            return judge_declaration();
        if (head_len_ == kHead)
            return false;
    }
    return true;
}

bool attr_guard::judge_declaration()
{
    judged_ = true;
    const char *end = head_ + head_len_;
    static constexpr char kKey[] = "encoding";
    const char *at =
        std::search(static_cast<const char *>(head_), end, kKey, kKey + sizeof kKey - 1);
    if (at == end)
        return true;
    at += sizeof kKey - 1;
    while (at < end && (blank(static_cast<unsigned char>(*at)) || *at == '='))
        ++at;
    if (at == end || !quote(static_cast<unsigned char>(*at)))
        return true;  // not well-formed: the XML library refuses it
    const char q = *at++;
    const char *close = std::find(at, end, q);
    size_t len = static_cast<size_t>(close - at);
    if (len >= sizeof encoding_)
        len = sizeof encoding_ - 1;
    std::memcpy(encoding_, at, len);
    encoding_[len] = '\0';
    // Encodings in which the bytes of markup are ASCII's and no byte of a
    // multi-byte character is one of them.
    static constexpr const char *kPrefixes[] = {
        "UTF-8", "UTF8",       "US-ASCII",  "ASCII",     "ISO-8859", "ISO8859", "ISO-LATIN",
        "LATIN", "WINDOWS-12", "CP12",      "UTF-16",    "UTF16",    "UCS-2",   "UCS2",
        "UCS-4", "UCS4",       "ISO-10646", "SHIFT_JIS", "SJIS",     "EUC-",    "GB2312",
        "GBK",   "GB18030",    "BIG5",      "KOI8",
    };
    for (const char *p : kPrefixes)
        if (text_starts_nocase(encoding_, p))
            return true;
    return false;
}

int guard_refuse(xmlParserCtxtPtr parser, const attr_guard &guard)
{
    if (parser->sax && parser->sax->error) {
        if (guard.encoding_refused())
            parser->sax->error(parser->userData, "Document encoding not accepted: %s",
                               guard.encoding()[0] ? guard.encoding() : "(unknown)");
        else
            parser->sax->error(parser->userData, "Start tag with more than %d attributes",
                               guard.limit());
    }
    push_parser_stop_deep(parser);
    return XML_ERR_DEEP_NESTED;
}

int guarded_push(xmlParserCtxtPtr parser, attr_guard &guard, const char *chunk, int size,
                 int terminate)
{
    if (size > 0 && !guard.scan(chunk, static_cast<size_t>(size)))
        return guard_refuse(parser, guard);
    return xmlParseChunk(parser, chunk, size, terminate);
}

}  // namespace quilan::detail
