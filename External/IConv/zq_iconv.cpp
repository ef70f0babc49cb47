/* Character-set conversion: "GSM-7" of our own, everything else by iconv(3).
 *
 * A pair with "GSM-7" on one side runs through code points: the other side is
 * a system converter to or from UCS-4LE, the GSM side the step functions of
 * gsm7.h. Such pairs convert one character at a time so that a failure can
 * leave the input exactly at the character that failed. */
#include "zq_iconv.h"

#include "gsm7.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char kUcs4[] = "UCS-4LE";
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

/* Most code points one source character may decode into. */
constexpr size_t kMaxGroup = 16;

enum class Kind {
    System,   /* neither side is GSM-7: iconv(3) alone */
    FromGsm,  /* GSM-7 -> code points -> iconv(3) */
    ToGsm,    /* iconv(3) -> code points -> GSM-7 */
    GsmToGsm, /* GSM-7 on both sides */
};

bool isGsm(const char *name)
{
    return strcasecmp(name, ZQ_CHARSET_GSM7) == 0;
}

size_t fail(int err)
{
    errno = err;
    return ZQ_ICONV_ERROR;
}

zq_ucs4_t loadLe(const unsigned char *p)
{
    return zq_ucs4_t(p[0]) | zq_ucs4_t(p[1]) << 8 | zq_ucs4_t(p[2]) << 16 |
           zq_ucs4_t(p[3]) << 24;
}

void storeLe(unsigned char *p, zq_ucs4_t wc)
{
    p[0] = static_cast<unsigned char>(wc);
    p[1] = static_cast<unsigned char>(wc >> 8);
    p[2] = static_cast<unsigned char>(wc >> 16);
    p[3] = static_cast<unsigned char>(wc >> 24);
}

/* Encodes `bytes` of UCS-4LE into GSM-7 at *out, all or nothing. Returns 0 or
 * the errno value; counts the characters that do not decode back to
 * themselves (folded accents, Greek look-alikes) in *lossy. */
int putGsm(const unsigned char *ucs, size_t bytes, char **out, size_t *outleft, size_t *lossy)
{
    unsigned char gsm[kMaxGroup * 2];
    size_t n = 0;
    size_t changed = 0;
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const zq_ucs4_t wc = loadLe(ucs + i);
        const int k = gsm7_wctomb(nullptr, gsm + n, wc, sizeof gsm - n);
        if (k < 0)
            return EILSEQ;
        zq_ucs4_t back = 0;
        if (gsm7_mbtowc(nullptr, &back, gsm + n, size_t(k)) != k || back != wc)
            ++changed;
        n += size_t(k);
    }
    if (n > *outleft)
        return E2BIG;
    memcpy(*out, gsm, n);
    *out += n;
    *outleft -= n;
    *lossy += changed;
    return 0;
}

/* Whether the escape pair at `pair`, decoded to `wc`, is a character of the
 * extension table (and not a code it lacks, read another way). */
bool isExtensionPair(const unsigned char *pair, zq_ucs4_t wc)
{
    unsigned char back[2];
    return gsm7_wctomb(nullptr, back, wc, sizeof back) == 2 && back[1] == pair[1];
}

} // namespace

struct zq_iconv_s {
    Kind kind;
    /* System: from -> to; FromGsm: UCS-4LE -> to; ToGsm: from -> UCS-4LE. */
    iconv_t sys;
    /* ToGsm: UCS-4LE code points the source decoder released from its own
     * state (the rest of an earlier character) that found no output room. */
    unsigned char held[kMaxGroup * 4];
    size_t heldBytes;
    /* The names it was opened with (for the pool of closed ones). */
    std::string to, from;
};

namespace {

/* Writes the code points held back from an earlier call; those that GSM-7
 * cannot hold are dropped (their character was consumed long ago, so there
 * is no input left to point at) and counted as irreversible. */
int putHeld(zq_iconv_s *cd, char **out, size_t *outleft, size_t *irreversible)
{
    size_t done = 0;
    int err = 0;
    for (; done < cd->heldBytes; done += 4) {
        err = putGsm(cd->held + done, 4, out, outleft, irreversible);
        if (err == E2BIG)
            break;
        if (err == EILSEQ) {
            ++*irreversible;
            err = 0;
        }
    }
    memmove(cd->held, cd->held + done, cd->heldBytes - done);
    cd->heldBytes -= done;
    return err;
}

size_t convertToGsm(zq_iconv_s *cd, const char **in, size_t *inleft, char **out,
                    size_t *outleft)
{
    size_t irreversible = 0;
    if (putHeld(cd, out, outleft, &irreversible) != 0)
        return fail(E2BIG);
    while (*inleft > 0) {
        const char *const start = *in;
        const size_t startLeft = *inleft;

        /* Decode exactly one source character: room for one code point is
         * enough for nearly every charset; one that decodes into several
         * code points is retried with more room. */
        unsigned char ucs[kMaxGroup * 4];
        size_t produced = 0;
        size_t r = 0;
        int err = 0;
        for (size_t room0 = 4; room0 <= sizeof ucs; room0 += 4) {
            char *src = const_cast<char *>(*in);
            char *dst = reinterpret_cast<char *>(ucs);
            size_t room = room0;
            r = iconv(cd->sys, &src, inleft, &dst, &room);
            err = r == ZQ_ICONV_ERROR ? errno : 0;
            *in = src;
            produced = room0 - room;
            if (err != E2BIG || produced != 0)
                break;
        }

        if (produced == 0) {
            if (err == E2BIG)
                return fail(EILSEQ); /* no sane character decodes this long */
            if (err != 0)
                return fail(err); /* the system converter left *in at the fault */
            irreversible += r;    /* consumed without output: byte-order mark, shift */
            continue;
        }

        if (*inleft == startLeft) {
            /* Output without input: the decoder released the rest of an
             * earlier character (a base letter came first, its combining mark
             * now). It belongs to no input left, so it is never given back. */
            memcpy(cd->held, ucs, produced);
            cd->heldBytes = produced;
            if (putHeld(cd, out, outleft, &irreversible) != 0)
                return fail(E2BIG);
            continue;
        }

        size_t lossy = 0;
        const int put = putGsm(ucs, produced, out, outleft, &lossy);
        if (put != 0) {
            *in = start;
            *inleft = startLeft;
            return fail(put);
        }
        irreversible += lossy;
        if (err == EILSEQ || err == EINVAL)
            return fail(err);
        if (err == 0)
            irreversible += r;
    }
    return irreversible;
}

size_t convertFromGsm(zq_iconv_s *cd, const char **in, size_t *inleft, char **out,
                      size_t *outleft)
{
    size_t irreversible = 0;
    while (*inleft > 0) {
        zq_ucs4_t wc = 0;
        const int k =
            gsm7_mbtowc(nullptr, &wc, reinterpret_cast<const unsigned char *>(*in), *inleft);
        if (k == GSM7_RET_TOOFEW) {
            /* A lone escape as the very last byte: the first half of a pair
             * whose second half comes with the next call. It stays in the
             * input, as iconv(3) leaves an incomplete sequence. */
            return fail(EINVAL);
        }
        if (k < 0)
            return fail(EILSEQ);
        if (k == 2 && !isExtensionPair(reinterpret_cast<const unsigned char *>(*in), wc))
            ++irreversible; /* read as the default alphabet's character */

        if (cd->kind == Kind::GsmToGsm) {
            unsigned char *dst = reinterpret_cast<unsigned char *>(*out);
            const int w = gsm7_wctomb(nullptr, dst, wc, *outleft);
            if (w == GSM7_RET_TOOSMALL)
                return fail(E2BIG);
            if (w < 0)
                return fail(EILSEQ);
            *out += w;
            *outleft -= size_t(w);
        } else {
            unsigned char ucs[4];
            storeLe(ucs, wc);
            char *src = reinterpret_cast<char *>(ucs);
            size_t srcLeft = sizeof ucs;
            const size_t r = iconv(cd->sys, &src, &srcLeft, out, outleft);
            if (r == ZQ_ICONV_ERROR) {
                const int err = errno;
                /* A target opened with "//IGNORE" drops the character and
                 * still reports EILSEQ: that is not a stop. */
                if (err != EILSEQ || srcLeft != 0)
                    return fail(err);
            } else {
                irreversible += r;
            }
        }
        *in += k;
        *inleft -= size_t(k);
    }
    return irreversible;
}

/* Back to the initial state; with output room, the target's closing
 * sequence (and whatever a source decoder still holds) is written. */
size_t resetState(zq_iconv_s *cd, char **out, size_t *outleft)
{
    const bool hasOut = out != nullptr && *out != nullptr && outleft != nullptr;
    switch (cd->kind) {
    case Kind::System:
    case Kind::FromGsm:
        return iconv(cd->sys, nullptr, nullptr, hasOut ? out : nullptr,
                     hasOut ? outleft : nullptr);
    case Kind::ToGsm: {
        if (!hasOut) {
            cd->heldBytes = 0;
            return iconv(cd->sys, nullptr, nullptr, nullptr, nullptr);
        }
        size_t irreversible = 0;
        if (putHeld(cd, out, outleft, &irreversible) != 0)
            return fail(E2BIG);
        char *dst = reinterpret_cast<char *>(cd->held);
        size_t room = sizeof cd->held;
        const size_t r = iconv(cd->sys, nullptr, nullptr, &dst, &room);
        if (r == ZQ_ICONV_ERROR)
            return r;
        cd->heldBytes = sizeof cd->held - room;
        if (putHeld(cd, out, outleft, &irreversible) != 0)
            return fail(E2BIG);
        return r + irreversible;
    }
    case Kind::GsmToGsm:
        break;
    }
    return 0;
}

} // namespace

namespace {

/* Closed converters kept for the next open of the same names, back in
 * their initial state: opening one costs the system's lookup of both
 * charsets, more than converting a mail header. A few at most; never
 * freed (reachable until the process ends). */
constexpr size_t kPoolMax = 16;

struct Pool {
    std::mutex lock;
    std::vector<zq_iconv_t> kept;
};

Pool &pool()
{
    static Pool *p = new Pool;
    return *p;
}

zq_iconv_t fromPool(const char *tocode, const char *fromcode)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    for (size_t i = p.kept.size(); i-- > 0;) {
        zq_iconv_t cd = p.kept[i];
        if (cd->to == tocode && cd->from == fromcode) {
            p.kept.erase(p.kept.begin() + static_cast<std::ptrdiff_t>(i));
            return cd;
        }
    }
    return nullptr;
}

bool toPool(zq_iconv_t cd)
{
    resetState(cd, nullptr, nullptr);
    Pool &p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.kept.size() >= kPoolMax)
        return false;
    p.kept.push_back(cd);
    return true;
}

} // namespace

zq_iconv_t zq_iconv_open(const char *tocode, const char *fromcode)
{
    /* An empty name would make iconv(3) pick the locale's charset: refuse it. */
    if (tocode == nullptr || fromcode == nullptr || *tocode == '\0' || *fromcode == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    if (zq_iconv_t kept = fromPool(tocode, fromcode))
        return kept;
    const bool toGsm = isGsm(tocode);
    const bool fromGsm = isGsm(fromcode);

    Kind kind = Kind::System;
    iconv_t sys = kNoIconv;
    if (toGsm && fromGsm) {
        kind = Kind::GsmToGsm;
    } else {
        kind = toGsm ? Kind::ToGsm : fromGsm ? Kind::FromGsm : Kind::System;
        sys = iconv_open(toGsm ? kUcs4 : tocode, fromGsm ? kUcs4 : fromcode);
        if (sys == kNoIconv)
            return nullptr; /* errno EINVAL (unknown name) or ENOMEM */
    }

    zq_iconv_t cd = new (std::nothrow) zq_iconv_s{kind, sys, {}, 0, {}, {}};
    if (cd == nullptr) {
        if (sys != kNoIconv)
            iconv_close(sys);
        errno = ENOMEM;
        return nullptr;
    }
    try {
        cd->to = tocode;
        cd->from = fromcode;
    } catch (...) {
        cd->to.clear(); /* without its names it is not kept when closed */
    }
    return cd;
}

size_t zq_iconv(zq_iconv_t cd, const char **inbuf, size_t *inleft, char **outbuf,
                size_t *outleft)
{
    if (cd == nullptr)
        return fail(EBADF);
    if (inbuf == nullptr || *inbuf == nullptr)
        return resetState(cd, outbuf, outleft);
    if (inleft == nullptr || outbuf == nullptr || *outbuf == nullptr || outleft == nullptr)
        return fail(EFAULT);

    switch (cd->kind) {
    case Kind::System:
        return iconv(cd->sys, const_cast<char **>(inbuf), inleft, outbuf, outleft);
    case Kind::ToGsm:
        return convertToGsm(cd, inbuf, inleft, outbuf, outleft);
    case Kind::FromGsm:
    case Kind::GsmToGsm:
        return convertFromGsm(cd, inbuf, inleft, outbuf, outleft);
    }
    return fail(EBADF);
}

int zq_iconv_close(zq_iconv_t cd)
{
    if (cd == nullptr)
        return 0;
    if (!cd->to.empty() && toPool(cd))
        return 0;
    int rc = 0;
    if (cd->sys != kNoIconv)
        rc = iconv_close(cd->sys);
    delete cd;
    return rc;
}
