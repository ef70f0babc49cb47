/* Regular expressions: compiler into a compact node program and a
 * depth-first backtracking matcher.
 *
 * Program layout: one magic byte, then nodes. A node is the opcode, a 15-bit
 * link to the next node (high byte masked with 0x7F, then low byte; 0 means
 * none) and, for some opcodes, an operand directly behind it. Links count
 * forwards from the node, except in a back-link node where they count
 * backwards. */
#include "zq_regexp.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

const char *regexp_global_error = nullptr;

namespace {

constexpr unsigned char kMagic = 0x9C;

/* Opcodes. */
enum : unsigned char {
    END = 0,     /* end of program: success */
    BOL = 1,     /* start of subject */
    EOL = 2,     /* end of subject */
    ANY = 3,     /* any one character */
    ANYOF = 4,   /* one character of the operand string */
    ANYBUT = 5,  /* one character not in the operand string */
    BRANCH = 6,  /* one alternative; the operand is the alternative's nodes */
    BACK = 7,    /* link that points backwards */
    EXACTLY = 8, /* literal operand string */
    NOTHING = 9, /* empty string */
    STAR = 10,   /* one-character operand, 0 or more times */
    PLUS = 11,   /* one-character operand, 1 or more times */
    OPEN = 20,   /* OPEN + n, n = 1..15: group n starts */
    CLOSE = 40,  /* CLOSE + n: group n ends */
};

constexpr int kNodeSize = 3;
constexpr long kMaxProgram = 32767;

/* Flags of a compiled piece. */
constexpr int WORST = 0;    /* may match the empty string */
constexpr int HASWIDTH = 1; /* never matches the empty string */
constexpr int SIMPLE = 2;   /* exactly one character */
constexpr int SPSTART = 4;  /* starts with a star or plus repetition */

constexpr const char kMeta[] = "^$.[()|?+*\\";

/* Deepest nesting of the matcher. Each level is one alternative, one
 * repetition step or one group boundary still open (a frame of roughly
 * 100 to 250 bytes); past the limit the match is given up and reported as
 * no match, so that long subjects cannot exhaust the stack (engine threads
 * run on small stacks of their own). Simple repetitions are counted, not
 * recursed, and never come near it. */
constexpr int kMaxMatchDepth = 1000;

inline unsigned char op(const char *node) { return static_cast<unsigned char>(*node); }
inline const char *operand(const char *node) { return node + kNodeSize; }
inline char *operand(char *node) { return node + kNodeSize; }
inline int linkOf(const char *node)
{
    return ((static_cast<unsigned char>(node[1]) & 0x7F) << 8) | static_cast<unsigned char>(node[2]);
}

const char *regnext(const char *node)
{
    int offset = linkOf(node);
    if (offset == 0)
        return nullptr;
    return op(node) == BACK ? node - offset : node + offset;
}
char *regnext(char *node) { return const_cast<char *>(regnext(static_cast<const char *>(node))); }

void fail(const char *message) { regexp_global_error = message; }

/* Recursive-descent compiler. Run twice over the same expression: the
 * first pass (code == nullptr) only counts the program size, the second
 * writes the nodes into the allocated block. */
class Compiler {
public:
    Compiler(const char *exp, char *code) : parse_(exp), code_(code) {}

    /* Emits the magic byte and the whole expression. False on failure,
     * with regexp_global_error set. */
    bool run(int &flags)
    {
        regc(static_cast<char>(kMagic));
        return reg(false, flags) != nullptr && !failed_;
    }

    long size() const { return size_; }

private:
    const char *parse_;
    char *code_;     /* nullptr in the sizing pass */
    long size_ = 0;  /* bytes emitted so far */
    int npar_ = 1;   /* next group number */
    bool failed_ = false;

    /* Placeholder returned by the sizing pass: any non-null value works,
     * since nothing is written through it. */
    char dummy_[kNodeSize + 1] = {};

    char *error(const char *message)
    {
        fail(message);
        failed_ = true;
        return nullptr;
    }

    bool sizing() const { return code_ == nullptr; }

    char *regnode(unsigned char opcode)
    {
        if (sizing()) {
            size_ += kNodeSize;
            return dummy_;
        }
        char *node = code_ + size_;
        node[0] = static_cast<char>(opcode);
        node[1] = 0;
        node[2] = 0;
        size_ += kNodeSize;
        return node;
    }

    void regc(char c)
    {
        if (!sizing())
            code_[size_] = c;
        size_++;
    }

    /* Inserts a node of `opcode` in front of `at`, moving the operand
     * that starts there three bytes on. */
    void reginsert(unsigned char opcode, char *at)
    {
        if (sizing()) {
            size_ += kNodeSize;
            return;
        }
        char *end = code_ + size_;
        std::memmove(at + kNodeSize, at, static_cast<size_t>(end - at));
        size_ += kNodeSize;
        at[0] = static_cast<char>(opcode);
        at[1] = 0;
        at[2] = 0;
    }

    /* Links the last node of the chain that starts at `chain` to `target`. */
    void regtail(char *chain, char *target)
    {
        if (sizing())
            return;
        char *last = chain;
        for (char *n = regnext(last); n != nullptr; n = regnext(last))
            last = n;
        int offset = op(last) == BACK ? static_cast<int>(last - target) : static_cast<int>(target - last);
        last[1] = static_cast<char>((offset >> 8) & 0x7F);
        last[2] = static_cast<char>(offset & 0xFF);
    }

    /* regtail on the operand of a branch node; nothing for other nodes. */
    void regoptail(char *node, char *target)
    {
        if (sizing() || node == nullptr || op(node) != BRANCH)
            return;
        regtail(operand(node), target);
    }

    /* An expression (paren false) or the inside of a group. */
    char *reg(bool paren, int &flags)
    {
        flags = HASWIDTH;
        char *ret = nullptr;
        int parno = 0;
        if (paren) {
            if (npar_ >= ZQ_REGEXP_NSUBEXP)
                return error("too many ()");
            parno = npar_++;
            ret = regnode(static_cast<unsigned char>(OPEN + parno));
        }

        int branchFlags = 0;
        char *br = regbranch(branchFlags);
        if (br == nullptr)
            return nullptr;
        if (ret != nullptr)
            regtail(ret, br);
        else
            ret = br;
        accumulate(flags, branchFlags);
        while (*parse_ == '|') {
            parse_++;
            br = regbranch(branchFlags);
            if (br == nullptr)
                return nullptr;
            regtail(ret, br);
            accumulate(flags, branchFlags);
        }

        /* Every branch ends in one shared node. */
        char *ender = regnode(static_cast<unsigned char>(paren ? CLOSE + parno : END));
        regtail(ret, ender);
        if (!sizing()) {
            for (char *b = ret; b != nullptr; b = regnext(b))
                regoptail(b, ender);
        }

        if (paren) {
            if (*parse_ != ')')
                return error("unterminated ()");
            parse_++;
        } else if (*parse_ != '\0') {
            if (*parse_ == ')')
                return error("unmatched ()");
            return error("internal error: junk on end");
        }
        return ret;
    }

    static void accumulate(int &flags, int branchFlags)
    {
        if (!(branchFlags & HASWIDTH))
            flags &= ~HASWIDTH;
        flags |= branchFlags & SPSTART;
    }

    /* One alternative: a branch node followed by its pieces. */
    char *regbranch(int &flags)
    {
        flags = WORST;
        char *ret = regnode(BRANCH);
        char *chain = nullptr;
        while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
            int pieceFlags = 0;
            char *latest = regpiece(pieceFlags);
            if (latest == nullptr)
                return nullptr;
            flags |= pieceFlags & HASWIDTH;
            if (chain == nullptr)
                flags |= pieceFlags & SPSTART;
            else
                regtail(chain, latest);
            chain = latest;
        }
        if (chain == nullptr)
            regnode(NOTHING);
        return ret;
    }

    /* An atom with an optional repetition. */
    char *regpiece(int &flags)
    {
        int atomFlags = 0;
        char *ret = regatom(atomFlags);
        if (ret == nullptr)
            return nullptr;
        char rep = *parse_;
        if (rep != '*' && rep != '+' && rep != '?') {
            flags = atomFlags;
            return ret;
        }
        if (!(atomFlags & HASWIDTH) && rep != '?')
            return error("*+ operand could be empty");
        flags = rep == '*' ? (WORST | SPSTART) : rep == '+' ? (HASWIDTH | SPSTART) : WORST;

        if (rep == '*' && (atomFlags & SIMPLE)) {
            reginsert(STAR, ret);
        } else if (rep == '*') {
            /* BRANCH(piece BACK->BRANCH) BRANCH(NOTHING) */
            reginsert(BRANCH, ret);
            regoptail(ret, regnode(BACK));
            regoptail(ret, ret);
            regtail(ret, regnode(BRANCH));
            regtail(ret, regnode(NOTHING));
        } else if (rep == '+' && (atomFlags & SIMPLE)) {
            reginsert(PLUS, ret);
        } else if (rep == '+') {
            /* piece BRANCH(BACK->piece) BRANCH(NOTHING) */
            char *loop = regnode(BRANCH);
            regtail(ret, loop);
            regtail(regnode(BACK), ret);
            regtail(loop, regnode(BRANCH));
            regtail(ret, regnode(NOTHING));
        } else {
            /* BRANCH(piece) BRANCH(NOTHING) -> NOTHING */
            reginsert(BRANCH, ret);
            regtail(ret, regnode(BRANCH));
            char *exit = regnode(NOTHING);
            regtail(ret, exit);
            regoptail(ret, exit);
        }
        parse_++;
        if (*parse_ == '*' || *parse_ == '+' || *parse_ == '?')
            return error("nested *?+");
        return ret;
    }

    char *regatom(int &flags)
    {
        flags = WORST;
        char c = *parse_++;
        switch (c) {
        case '^':
            return regnode(BOL);
        case '$':
            return regnode(EOL);
        case '.':
            flags |= HASWIDTH | SIMPLE;
            return regnode(ANY);
        case '[':
            return bracket(flags);
        case '(': {
            int groupFlags = 0;
            char *ret = reg(true, groupFlags);
            if (ret == nullptr)
                return nullptr;
            flags |= groupFlags & (HASWIDTH | SPSTART);
            return ret;
        }
        case '\0':
        case '|':
        case ')':
            return error("internal error: \\0|) unexpected");
        case '?':
        case '+':
        case '*':
            return error("?+* follows nothing");
        case '\\': {
            if (*parse_ == '\0')
                return error("trailing \\");
            char *ret = regnode(EXACTLY);
            regc(*parse_++);
            regc('\0');
            flags |= HASWIDTH | SIMPLE;
            return ret;
        }
        default:
            break;
        }

        /* A run of literal characters. Before a repetition the run stops
         * one short, so that only its last character is repeated. */
        parse_--;
        size_t len = std::strcspn(parse_, kMeta);
        if (len == 0)
            return error("internal error: strcspn 0");
        char next = parse_[len];
        if (len > 1 && (next == '*' || next == '+' || next == '?'))
            len--;
        flags |= HASWIDTH;
        if (len == 1)
            flags |= SIMPLE;
        char *ret = regnode(EXACTLY);
        for (size_t i = 0; i < len; i++)
            regc(*parse_++);
        regc('\0');
        return ret;
    }

    /* A bracket set; the opening bracket is consumed. */
    char *bracket(int &flags)
    {
        char *ret;
        if (*parse_ == '^') {
            ret = regnode(ANYBUT);
            parse_++;
        } else {
            ret = regnode(ANYOF);
        }
        if (*parse_ == ']' || *parse_ == '-')
            regc(*parse_++);
        while (*parse_ != '\0' && *parse_ != ']') {
            if (*parse_ != '-') {
                regc(*parse_++);
                continue;
            }
            parse_++;
            if (*parse_ == ']' || *parse_ == '\0') {
                regc('-');
                continue;
            }
            /* Range: its first character is already in the set. */
            unsigned first = static_cast<unsigned char>(parse_[-2]);
            unsigned last = static_cast<unsigned char>(parse_[0]);
            if (last < first)
                return error("invalid [] range");
            for (unsigned ch = first + 1; ch <= last; ch++)
                regc(static_cast<char>(ch));
            parse_++;
        }
        if (*parse_ != ']')
            return error("unmatched []");
        parse_++;
        regc('\0');
        flags |= HASWIDTH | SIMPLE;
        return ret;
    }
};

/* The node matcher for one try of one compiled expression. */
class Matcher {
public:
    Matcher(regexp_tag *prog, const char *subject) : prog_(prog), bol_(subject) {}

    bool aborted() const { return aborted_; }

    /* Tries a match starting exactly at `at`. */
    bool tryAt(const char *at)
    {
        std::memset(prog_->startp, 0, sizeof prog_->startp);
        std::memset(prog_->endp, 0, sizeof prog_->endp);
        input_ = at;
        if (!match(prog_->program + 1))
            return false;
        prog_->startp[0] = at;
        prog_->endp[0] = input_;
        return true;
    }

private:
    regexp_tag *prog_;
    const char *bol_;
    const char *input_ = nullptr;
    int depth_ = 0;
    bool aborted_ = false;

    struct Depth {
        explicit Depth(int &d) : d_(d) { ++d_; }
        ~Depth() { --d_; }
        int &d_;
    };

    /* Matches the node chain from `node` at input_; on success input_ is
     * where the whole rest of the program stopped. */
    bool match(const char *node)
    {
        Depth guard(depth_);
        if (depth_ > kMaxMatchDepth) {
            aborted_ = true;
            return false;
        }
        while (node != nullptr) {
            const char *next = regnext(node);
            unsigned char code = op(node);
            switch (code) {
            case BOL:
                if (input_ != bol_)
                    return false;
                break;
            case EOL:
                if (*input_ != '\0')
                    return false;
                break;
            case ANY:
                if (*input_ == '\0')
                    return false;
                input_++;
                break;
            case EXACTLY: {
                const char *lit = operand(node);
                if (*lit != *input_)
                    return false;
                size_t len = std::strlen(lit);
                if (len > 1 && std::strncmp(lit, input_, len) != 0)
                    return false;
                input_ += len;
                break;
            }
            case ANYOF:
                if (*input_ == '\0' || std::strchr(operand(node), *input_) == nullptr)
                    return false;
                input_++;
                break;
            case ANYBUT:
                if (*input_ == '\0' || std::strchr(operand(node), *input_) != nullptr)
                    return false;
                input_++;
                break;
            case NOTHING:
            case BACK:
                break;
            case BRANCH:
                if (next == nullptr || op(next) != BRANCH) {
                    next = operand(node); /* only one alternative */
                    break;
                }
                for (; node != nullptr && op(node) == BRANCH; node = regnext(node)) {
                    const char *save = input_;
                    if (match(operand(node)))
                        return true;
                    if (aborted_)
                        return false;
                    input_ = save;
                }
                return false;
            case STAR:
            case PLUS: {
                char nextch = (next != nullptr && op(next) == EXACTLY) ? *operand(next) : '\0';
                size_t min = code == STAR ? 0 : 1;
                const char *save = input_;
                size_t count = regrepeat(operand(node));
                for (;;) {
                    if (count < min)
                        return false;
                    input_ = save + count;
                    if (nextch == '\0' || *input_ == nextch) {
                        if (match(next))
                            return true;
                        if (aborted_)
                            return false;
                    }
                    if (count == 0)
                        return false;
                    count--;
                }
            }
            case END:
                return true;
            default:
                if (code > OPEN && code < OPEN + ZQ_REGEXP_NSUBEXP) {
                    int n = code - OPEN;
                    const char *save = input_;
                    if (!match(next))
                        return false;
                    if (prog_->startp[n] == nullptr)
                        prog_->startp[n] = save;
                    return true;
                }
                if (code > CLOSE && code < CLOSE + ZQ_REGEXP_NSUBEXP) {
                    int n = code - CLOSE;
                    const char *save = input_;
                    if (!match(next))
                        return false;
                    if (prog_->endp[n] == nullptr)
                        prog_->endp[n] = save;
                    return true;
                }
                fail("regexp corruption");
                aborted_ = true;
                return false;
            }
            node = next;
        }
        fail("corrupted pointers");
        aborted_ = true;
        return false;
    }

    /* Length of the longest run at input_ that the one-character node
     * matches. */
    size_t regrepeat(const char *node)
    {
        const char *lit = operand(node);
        switch (op(node)) {
        case ANY:
            return std::strlen(input_);
        case EXACTLY: {
            size_t n = 0;
            while (input_[n] != '\0' && input_[n] == *lit)
                n++;
            return n;
        }
        case ANYOF:
            return std::strspn(input_, lit);
        case ANYBUT:
            return std::strcspn(input_, lit);
        default:
            fail("internal error: bad call of regrepeat");
            return 0;
        }
    }
};

} // namespace

ZQ_BEGIN_C

regexp_tag *regexp_comp(const char *exp)
{
    if (exp == nullptr) {
        fail("NULL argument to regcomp");
        return nullptr;
    }

    int flags = 0;
    Compiler sizing(exp, nullptr);
    if (!sizing.run(flags))
        return nullptr;
    if (sizing.size() >= kMaxProgram) {
        fail("regexp too big");
        return nullptr;
    }

    size_t bytes = offsetof(regexp_tag, program) + static_cast<size_t>(sizing.size());
    if (bytes < sizeof(regexp_tag))
        bytes = sizeof(regexp_tag);
    auto *r = static_cast<regexp_tag *>(std::malloc(bytes));
    if (r == nullptr) {
        fail("out of space");
        return nullptr;
    }
    std::memset(r, 0, bytes);

    Compiler writer(exp, r->program);
    if (!writer.run(flags)) {
        std::free(r);
        return nullptr;
    }

    /* Hints for the search, when there is exactly one top-level branch. */
    r->regstart = '\0';
    r->reganch = 0;
    r->regmust = nullptr;
    r->regmlen = 0;
    char *scan = r->program + 1;
    const char *second = regnext(scan);
    if (second != nullptr && op(second) == END) {
        scan = operand(scan);
        if (op(scan) == EXACTLY)
            r->regstart = *operand(scan);
        else if (op(scan) == BOL)
            r->reganch = 1;
        if (flags & SPSTART) {
            char *longest = nullptr;
            size_t len = 0;
            for (; scan != nullptr; scan = regnext(scan)) {
                if (op(scan) == EXACTLY && std::strlen(operand(scan)) >= len) {
                    longest = operand(scan);
                    len = std::strlen(longest);
                }
            }
            r->regmust = longest;
            r->regmlen = static_cast<int>(len);
        }
    }
    return r;
}

int regexp_exec(regexp_tag *prog, const char *str)
{
    if (prog == nullptr || str == nullptr) {
        fail("NULL argument to regexec");
        return 0;
    }
    if (static_cast<unsigned char>(prog->program[0]) != kMagic) {
        fail("corrupted regexp");
        return 0;
    }
    if (prog->regmust != nullptr && std::strstr(str, prog->regmust) == nullptr)
        return 0;

    Matcher m(prog, str);
    if (prog->reganch)
        return m.tryAt(str) ? 1 : 0;

    if (prog->regstart != '\0') {
        for (const char *s = std::strchr(str, prog->regstart); s != nullptr;
             s = std::strchr(s + 1, prog->regstart)) {
            if (m.tryAt(s))
                return 1;
            if (m.aborted())
                return 0;
        }
        return 0;
    }

    const char *s = str;
    do {
        if (m.tryAt(s))
            return 1;
        if (m.aborted())
            return 0;
    } while (*s++ != '\0');
    return 0;
}

void regexp_free(regexp_tag *re)
{
    std::free(re);
}

const char *regexp_error(void)
{
    return regexp_global_error;
}

ZQ_END_C
