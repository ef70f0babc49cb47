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
/* A link (UTF-8) as a URI, as RFC 3987 maps an IRI to one: every byte
 * outside printable ASCII (of a character beyond ASCII, a blank, a
 * control) as "%XX", the rest as written. */
std::string ZQ_Email_RSSUri(const std::string &utf8Link);
/* The item id of a link: its URI when that has at most 127 bytes, else
 * the URI's start, a blank and the SHA-256 digest of the whole URI (127
 * bytes at most; no URI holds a blank): two different links are never one
 * item. */
std::string ZQ_Email_RSSItemId(const std::string &utf8Link);
/* The channel link of an item's event: the URI, cut to 127 bytes (never
 * inside a "%XX"). */
std::string ZQ_Email_RSSChannelLink(const std::string &utf8Link);
/* The item link of an item's event: the URI, as much of it as the
 * event's link keeps in the journal (511 bytes, half of what the journal
 * keeps of an event's items), cut before a character of the link, never
 * inside one. */
std::string ZQ_Email_RSSItemLink(const std::string &utf8Link);
/* The id earlier builds gave an item: the link's first 127 characters,
 * each of ISO-8859-1 as its byte and every other (or a byte that is no
 * UTF-8) as "?". Recognised after an upgrade as the same item. */
std::string ZQ_Email_RSSEarlierItemId(const std::string &utf8Link);

/* The message file of a new item of a RETRIEVE account (zq_email_rss.cpp),
 * written whole whatever the length of its texts: its key into fileKey
 * and the file held in *held, to be committed (or abandoned) by the
 * caller; or an empty key and the failure. The HTML part escapes every
 * feed text and makes only http(s) links into hrefs. Both parts are
 * quoted-printable as a stored file's: a "." that starts a line is not
 * doubled (no SMTP dot-stuffing). */
struct ZQ_Email_Account;
struct ZQ_Email_RSSChannel;
struct ZQ_Email_RSSItem;
ZQ_RS ZQ_Email_RSSMessage(ZQ_Email_Account *account, const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item,
                          char *fileKey, size_t fileKeySize, ZQ_Res_Handle *held);
std::string ZQ_Email_RSSPlain(const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item);
std::string ZQ_Email_RSSHtml(const ZQ_Email_RSSChannel &channel, const ZQ_Email_RSSItem &item);

#endif
