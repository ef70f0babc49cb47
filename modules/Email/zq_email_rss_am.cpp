/* The feed machine's tables and lookup. */
#include "email_rss.h"

namespace {

// Numbered from 1 in the order of _RSS_Actions, so LookupArticle, 10, is the tenth entry there; a
// new action goes in both at the same place.
enum {
    Unknown = 1, LookupChannel, Noop, OpenChannel, Abort, ReadChannel, LookupRedir, AbortRedir, SelectNext,
    LookupArticle, Reset, OpenArticle, ReadArticle
};

// Each row holds the state's first position in _RSS_TransitionTable, then its lowest and highest
// event. State 3 with event 5 gives 8 + (5 - 2) = 11, the pair {ReadChannel, 4}. Adding a pair to
// one state shifts the start of every later state.
const ZQ_Machine_IndexRow _RSS_IndexTable[] = {
    {0, 1, 4},   /* 1 Idle */
    {4, 2, 5},   /* 2 Lookup */
    {8, 2, 6},   /* 3 Open */
    {13, 2, 5},  /* 4 Read */
    {17, 2, 6},  /* 5 LookupRedir */
    {22, 2, 6},  /* 6 OpenRedir */
    {27, 3, 7},  /* 7 Select */
    {32, 2, 5},  /* 8 LookupArticle */
    {36, 2, 5},  /* 9 OpenArticle */
    {40, 2, 8},  /* 10 ReadArticle */
};

// Pairs of action and next state, one for each event in the state's range; gaps inside a range
// need an {Unknown, 1} filler to keep later events in place. Articles loop between states 9 and 10
// through event 8, until event 5 resets to state 1.
const ZQ_Machine_Row _RSS_TransitionTable[] = {
    /* 1 */ {LookupChannel, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {OpenChannel, 3},
    /* 3 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {ReadChannel, 4}, {LookupRedir, 5},
    /* 4 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {SelectNext, 7},
    /* 5 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {OpenChannel, 6}, {AbortRedir, 1},
    /* 6 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {ReadChannel, 4}, {LookupRedir, 5},
    /* 7 */ {Reset, 1}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {LookupArticle, 8},
    /* 8 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {OpenArticle, 9},
    /* 9 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {ReadArticle, 10},
    /* 10 */ {Abort, 1}, {Unknown, 1}, {Unknown, 1}, {Reset, 1}, {Unknown, 1}, {Unknown, 1}, {OpenArticle, 9},
};

const ZQ_Machine_Action _RSS_Actions[] = {
    _RSS_Unknown,   _RSS_LookupChannel, _RSS_Noop,          _RSS_OpenChannel, _RSS_Abort,
    _RSS_ReadChannel, _RSS_LookupRedir, _RSS_AbortRedir,    _RSS_SelectNext,  _RSS_LookupArticle,
    _RSS_Reset,     _RSS_OpenArticle,   _RSS_ReadArticle,
};

}  // namespace

const ZQ_Machine _RSS_Machine = {
    "RSS",
    _RSS_IndexTable,
    static_cast<int>(sizeof _RSS_IndexTable / sizeof _RSS_IndexTable[0]),
    _RSS_TransitionTable,
    static_cast<int>(sizeof _RSS_TransitionTable / sizeof _RSS_TransitionTable[0]),
    {Unknown, 1}, /* unknown event */
    {Unknown, 1}, /* unknown state */
    _RSS_Actions,
    static_cast<int>(sizeof _RSS_Actions / sizeof _RSS_Actions[0]),
};

void _RSS_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_RSS_Machine, state, event, action, nextState);
}
