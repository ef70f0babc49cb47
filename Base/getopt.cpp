/* Command-line option parser. */
#include "zq_getopt.h"

#include <stdio.h>
#include <string.h>

namespace {
// Set only when a call returns an option that takes an argument; every other call leaves it null.
char *cmd_optarg = nullptr;
// Index of the next word to read. Zero or less makes the next call start again from argv[1].
int cmd_optind = 0;
int cmd_opterr = 0;
int cmd_optopt = 0;
const char *cmd_optpos = nullptr; // next letter of the word being scanned, or NULL
} // namespace

extern "C" {

int ZQ_GetOpt(int argc, char *const argv[], const char *options) {
    cmd_optarg = nullptr;
    if (cmd_optind <= 0) { // a fresh start
        cmd_optind = 0;
        cmd_optpos = nullptr;
    }
    if (argv == nullptr || options == nullptr) return -1;
    // A new word is fetched only when the current one has no letters left, so "-ab" gives 'a' and
    // then 'b' over two calls.
    if (cmd_optpos == nullptr || *cmd_optpos == '\0') {
        cmd_optpos = nullptr;
        if (cmd_optind == 0) cmd_optind = 1;
        if (cmd_optind >= argc) return -1;
        const char *word = argv[cmd_optind];
        // An operand or a lone "-" ends the scan with the index still on it, while "--" is stepped
        // over first.
        if (word == nullptr || word[0] != '-' || word[1] == '\0') return -1;
        ++cmd_optind;
        if (strcmp(word, "--") == 0) return -1;
        cmd_optpos = word + 1;
    }
    int c = (unsigned char)*cmd_optpos++;
    cmd_optopt = c;
    // ':' is the argument marker in options, so it must not be looked up as a letter.
    const char *letter = c != ':' ? strchr(options, c) : nullptr;
    if (letter == nullptr) {
        if (*cmd_optpos == '\0') cmd_optpos = nullptr;
        if (cmd_opterr)
            fprintf(stderr, "%s: unknown option %c\n", argc > 0 && argv[0] ? argv[0] : "", c);
        return '?';
    }
    if (letter[1] != ':') {
        if (*cmd_optpos == '\0') cmd_optpos = nullptr;
        return c;
    }
    // With "o:" in options, "-ofile" yields "file" from the same word, while "-o file" takes the
    // next word and moves the index past it.
    if (*cmd_optpos != '\0') {
        cmd_optarg = const_cast<char *>(cmd_optpos);
    } else if (cmd_optind < argc && argv[cmd_optind] != nullptr) {
        cmd_optarg = argv[cmd_optind++];
    } else {
        // The argument is missing: the option cannot be used.
        cmd_optpos = nullptr;
        if (cmd_opterr)
            fprintf(stderr, "%s: option %c needs an argument\n",
                    argc > 0 && argv[0] ? argv[0] : "", c);
        return '?';
    }
    cmd_optpos = nullptr;
    return c;
}

char **ZQ_OptArgPtr(void) { return &cmd_optarg; }
int *ZQ_OptIndPtr(void) { return &cmd_optind; }
int *ZQ_OptErrPtr(void) { return &cmd_opterr; }
int *ZQ_OptOptPtr(void) { return &cmd_optopt; }

} // extern "C"
