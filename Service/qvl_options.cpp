#include <string.h>

#include "qvl.h"
#include "zq_getopt.h"

QVL_ParseResult QVL_ParseOptions(int argc, char *argv[], QVL_Options *options)
{
    memset(options, 0, sizeof *options);
    *ZQ_OptIndPtr() = 0;  // from the start
    *ZQ_OptErrPtr() = 0;  // the host reports unknown options itself
    int c;
    while ((c = ZQ_GetOpt(argc, argv, "iarhqdc:m:")) != -1) {
        switch (c) {
        case 'h':
            return QVL_PARSE_HELP;
        case 'i':
        case 'a':
            options->install = 1;
            options->autoStart = c == 'a';
            options->modeCount++;
            break;
        case 'r':
            options->remove = 1;
            options->modeCount++;
            break;
        case 'd':
            options->debug = 1;
            options->modeCount++;
            break;
        case 'q':
            options->quiet = 1;
            break;
        case 'c':
            options->config = *ZQ_OptArgPtr();
            break;
        case 'm':
            options->messages = *ZQ_OptArgPtr();
            break;
        default:
            /* The option's own letter; an option that needs an argument
             * and has none is missing its argument. */
            options->badOption = *ZQ_OptOptPtr();
            options->missingArgument = options->badOption == 'c' || options->badOption == 'm';
            return QVL_PARSE_UNKNOWN;
        }
    }
    return QVL_PARSE_OK;
}
