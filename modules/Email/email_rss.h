/* The feed client machine: one run of an "RSS" account, from the lookup of
 * the feed host through the HTTP GET (and its redirections, at most
 * ZQ_EMAIL_RSS_REDIRECTS_MAX; the next one ends the run) to the
 * body, read in pieces of 4096 bytes through the feed reader, and the
 * bookkeeping of the item links seen. Every item whose link the account
 * has not seen before becomes a message event of the account's user. Its
 * context is the account record; its state the record's `state`. */
#ifndef EMAIL_RSS_H
#define EMAIL_RSS_H

#include <stddef.h>

#include <string>

#include "zq_defs.h"

#include "zq_machine.h"

enum RssEvent {
    RssEventStart = 1,
    RssEventFail,
    RssEventDone,
    RssEventStop,
    RssEventOk,
    RssEventRedirect,
    RssEventRetrieve,
    RssEventNextArticle,
};

enum RssState {
    RssStateIdle = 1,
    RssStateLookup,
    RssStateOpen,
    RssStateRead,
    RssStateLookupRedir,
    RssStateOpenRedir,
    RssStateSelect,
    RssStateLookupArticle,
    RssStateOpenArticle,
    RssStateReadArticle,
};

/* Redirections a run follows. */
#define ZQ_EMAIL_RSS_REDIRECTS_MAX 5

extern const ZQ_Machine _RSS_Machine;

void _RSS_StateMachine(int state, int event, int *action, int *nextState);
int _RSS_Start(int state, int event, void *eventContext, int32_t *resultState);

int _RSS_Unknown(void *eventContext);
int _RSS_LookupChannel(void *eventContext);
int _RSS_Noop(void *eventContext);
int _RSS_OpenChannel(void *eventContext);
int _RSS_Abort(void *eventContext);
int _RSS_ReadChannel(void *eventContext);
int _RSS_LookupRedir(void *eventContext);
int _RSS_AbortRedir(void *eventContext);
int _RSS_SelectNext(void *eventContext);
int _RSS_LookupArticle(void *eventContext);
int _RSS_Reset(void *eventContext);
int _RSS_OpenArticle(void *eventContext);
int _RSS_ReadArticle(void *eventContext);

/* Whether a response's media type is read as a feed: none given, text/xml,
 * text/rss, application/xml and every type whose subtype ends in "+xml"
 * (application/rss+xml), without regard to case. */
bool ZQ_Email_RSSFeedType(const char *mediaType);
/* The item id of a link: ISO-8859-1, '?' for characters it lacks, at most
 * 127 bytes. */
std::string ZQ_Email_RSSItemId(const std::string &utf8Link);

/* The message file of a new item of a RETRIEVE account (zq_email_rss.cpp):
 * its key into fileKey, or an empty key and the failure. The HTML part
 * escapes every feed text and makes only http(s) links into hrefs. */
struct ZQ_Email_Account;
struct ZQ_Email_RSSChannel;
struct ZQ_Email_RSSItem;
ZQ_RS ZQ_Email_RSSMessage(ZQ_Email_Account *account, const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item,
                          char *fileKey, size_t fileKeySize);
std::string ZQ_Email_RSSPlain(const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item);
std::string ZQ_Email_RSSHtml(const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item);

#endif
