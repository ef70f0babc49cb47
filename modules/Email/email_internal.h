/* The mail, news and feed module's account core, shared by the account
 * types, the received-mail handling and the protocol machines.
 *
 * Every account of the four types ("POP3", "IMAP", "NNTP", "RSS") that is
 * active has one ZQ_Email_Account, told apart by user, type and address. A
 * polling timer starts the due accounts; a run drives the account's
 * protocol machine and ends by scheduling the next run: after the interval
 * on success, after interval x failures^2 on failure (failures counted up
 * to 5). The ids of the messages an account has processed are recorded as
 * the engine's account references, so that a restart fetches none again.
 * Everything runs on the dispatcher thread.
 *
 * Beside the message ids an account's references hold two kinds of rows
 * under reserved ids, which start with ZQ_EMAIL_REF_RESERVED (a control
 * character: no POP3, IMAP or NNTP id holds one, and an id that starts
 * with it is refused as seen):
 * - ZQ_EMAIL_REF_SYNCED, the account's sync mark: every reference of the
 *   account whose time is not later than the row's time was stored with
 *   its mail's content synced to the disk. Written after the sync at the
 *   end of each run, and (synced) before the first run after a start that
 *   finds none: a database without one predates the runs' batches, whose
 *   references were each synced when stored.
 * - ZQ_EMAIL_REF_UNSYNCED followed by a time ("<secs>.<microseconds>"):
 *   written by earlier builds for the references later than that time and
 *   not later than the row's time, found later than the sync mark after a
 *   start. Now only read: they are checked like the references later than
 *   the mark, and the row is dropped.
 * A reference later than the mark is checked at the first run after a
 * start (see ZQ_EMAIL_REF_STATUS_FILE): a mail whose stored file is missing
 * or shorter than recorded is forgotten with its event and fetched again;
 * the others are synced, the mark moved past them, and they are ordinary
 * mail again (deleted from the server by the account's rule). */
#ifndef EMAIL_INTERNAL_H
#define EMAIL_INTERNAL_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "email_content_digest.h"
#include "zq_defs.h"
#include "zq_ip.h"
#include "zq_line_reader.h"
#include "zq_message_blob.h"
#include "zq_mime.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_tcp.h"
#include "zq_time.h"

/* Type tags of the four account types. */
enum { ZQ_EMAIL_POP3 = 1, ZQ_EMAIL_IMAP = 2, ZQ_EMAIL_NNTP = 3, ZQ_EMAIL_RSS = 4 };

/* Account items (class 4, category 2, instance 0). */
#define ZQ_EMAIL_ITEM_URL 0x40228000u
#define ZQ_EMAIL_ITEM_SERVER 0x4022D000u
#define ZQ_EMAIL_ITEM_USER 0x4022E000u
#define ZQ_EMAIL_ITEM_PASSWORD 0x4022F000u
#define ZQ_EMAIL_ITEM_PORT 0x40230000u
#define ZQ_EMAIL_ITEM_RETRIEVE 0x40232000u
#define ZQ_EMAIL_ITEM_MAXMESSAGES 0x40236000u
#define ZQ_EMAIL_ITEM_MAXAGE 0x40237000u
#define ZQ_EMAIL_ITEM_SECURE 0x40238000u
#define ZQ_EMAIL_ITEM_CHARSET 0x40242000u
#define ZQ_EMAIL_ITEM_PROXYSERVER 0x40244000u
#define ZQ_EMAIL_ITEM_PROXYPORT 0x40245000u
#define ZQ_EMAIL_ITEM_DELETEDELAY 0x40246000u
#define ZQ_EMAIL_ITEM_INTERVAL 0x40247000u
#define ZQ_EMAIL_ITEM_XCHARSET 0x4025B000u

/* Seconds from an add or update to the first run, and between polls. */
#define ZQ_EMAIL_FIRST_RUN_SECS 30
#define ZQ_EMAIL_POLL_SECS 15
/* The reserved reference ids (see above). */
#define ZQ_EMAIL_REF_RESERVED '\001'
#define ZQ_EMAIL_REF_SYNCED "\001synced"
#define ZQ_EMAIL_REF_UNSYNCED "\001unsynced "
/* Status bits of a mail's reference: recorded without being reported; its
 * content is the stored file of the account whose key time is the
 * reference's time (see ZQ_Email_FileKey); recorded by this build, under
 * an id of the form it makes (a reference without it may be an earlier
 * build's, whose feed item ids had another form). */
#define ZQ_EMAIL_REF_STATUS_IGNORED 1u
#define ZQ_EMAIL_REF_STATUS_FILE 2u
#define ZQ_EMAIL_REF_STATUS_CURRENT 4u

/* Accounts started by one poll at most. */
#define ZQ_EMAIL_STARTS_PER_POLL 3

/* Whole messages a POP3 run records together, in one transaction (see
 * ZQ_Email_MessagesRecord). */
#define ZQ_EMAIL_RECORD_GROUP 16

typedef struct ZQ_Email_AccountConfig {
    char server[128];
    uint16_t port;
    char url[260];
    char user[64];
    std::string password; /* kept whole, whatever its length */
    uint8_t retrieve;
    uint8_t secure;
    uint32_t retrySeconds;
    uint32_t retryMax;
    uint32_t maxMessages;
    uint32_t maxAge;
    uint32_t deleteDelay; /* minutes */
    char charset[16];
    char xcharset[16];
    /* Why the account cannot run: a server, user or password holding CR
     * or LF (such a value would smuggle commands into the dialogue). */
    const char *refused;
} ZQ_Email_AccountConfig;

struct ZQ_Email_Account;

/* One known message id of an account. */
typedef struct ZQ_Email_Message {
    ZQ_Email_Account *account;
    std::string id;
    int nr;          /* number in this run's listing; 0 when not listed */
    uint8_t stored;  /* recorded as an account reference */
    uint8_t seen;    /* listed in this run */
    uint8_t ignore;  /* recorded without being reported */
    uint8_t queued;  /* on the retrieve or the delete list */
    uint8_t file;    /* its content is a stored file (ZQ_EMAIL_REF_STATUS_FILE) */
    uint8_t current; /* recorded by this build (ZQ_EMAIL_REF_STATUS_CURRENT) */
    /* The server accepted its deletion in this session: forgotten once the
     * session ends well (the deletion took effect), else kept. */
    uint8_t deleted;
    /* Recorded after the account's last sync mark before a start: never
     * deleted from the server (see the reserved ids above). */
    uint8_t unsynced;
    uint64_t order;  /* when it was first listed, for the fetch order */
    /* IMAP: its UID when last listed, in the mailbox of that UIDVALIDITY;
     * 0 when not known (not listed since the start). */
    uint32_t uid = 0;
    uint32_t uidValidity = 0;
    /* POP3: the id that this message shares with other mails (see probe);
     * empty when none. */
    std::string shared;
    /* POP3: a message of an id that more than one mail holds (in this
     * listing, or in one before): fetched to tell by its content whether
     * it is a mail fetched before (see ZQ_Email_POP3SharedKey). */
    uint8_t probe = 0;
    /* POP3: a reference of such an id under the id of a place in the
     * listing (the id itself, or an id of the id and a later place), as
     * the account recorded a mail when its id was its own and an earlier
     * build recorded every mail of a shared id: it names no content, and
     * is taken for the mail whose content is that of its stored file
     * (fileDigest: that file's ZQ_Email_ContentDigest once read, "-"
     * when there is none to read). */
    uint8_t legacy = 0;
    std::string fileDigest;
    /* Not listed in this run, but a mail of a shared id that is listed:
     * known by its content, it is not forgotten. */
    uint8_t keep = 0;
    /* Not listed in the last run, whose listing had lines the client could
     * not read (one may have stood for it): kept through that run only. */
    uint8_t missed = 0;
    ZQ_Time time;      /* when last listed (or loaded) */
    ZQ_Time detection; /* when first recorded (its file's key time) */
} ZQ_Email_Message;

/* A message read whole and not yet recorded: its event, its stored file
 * (held, not yet committed) and the time of the file's key. */
typedef struct ZQ_Email_Received {
    ZQ_Email_Message *message;
    ZQ_Engine_TableJournalEntry event;
    ZQ_Res_Handle items;
    ZQ_Time eventTime;
    ZQ_Res_Handle file; /* {0, 0} without one */
    ZQ_Time fileTime;
} ZQ_Email_Received;

typedef int (*ZQ_Email_ReplyParser)(ZQ_Email_Account *account);
typedef int (*ZQ_Email_MachineStart)(int state, int event, void *eventContext, int32_t *resultState);

typedef struct ZQ_Email_Account {
    ZQ_Time schedule; /* when the next run is due */
    uint8_t running;  /* a run has started and not yet ended */
    uint8_t closing;  /* being closed: no further scheduling */
    uint32_t runs;
    std::u16string user;
    char accountType[32];
    char address[128];
    int tag;
    ZQ_Engine_TableAccountEntry info;
    ZQ_Res_Handle msg; /* the account's item message, locked */
    ZQ_Email_AccountConfig config;
    ZQ_IP_Address ip;

    /* The message being read (received mail to events). */
    uint8_t messageBody;
    ZQ_Mime_Parser *messageParser;
    ZQ_Res_Handle fileHandle;
    char fileName[128];
    ZQ_Time fileTime;   /* the key time of fileName */
    ZQ_Time lastStored; /* the latest time of a reference the account stored */
    uint8_t messageFromSelf;
    uint8_t messageHeaderDone;
    /* The digest of the content of the message being read (POP3: what
     * tells it apart from another mail of its id). */
    ZQ_Email_ContentDigest messageDigest;
    ZQ_Res_Handle eventItems;
    ZQ_Time eventTime;
    ZQ_Engine_TableJournalEntry eventInfo;
    std::string msgBuff; /* the lines of one parse step, for the file */
    uint32_t counters[16];
    /* Messages read whole, to be recorded (ZQ_Email_MessagesRecord). */
    std::vector<ZQ_Email_Received> received;

    /* The protocol machine. */
    ZQ_Email_MachineStart sm;
    int start;
    int abort;
    int32_t state;
    ZQ_Time last;
    uint32_t countFound;
    uint32_t countNew;
    ZQ_Email_ReplyParser readParse;
    const ZQ_Engine_TcpProvider *tcp;
    ZQ_Res_Handle socket;
    int messages;
    uint32_t failure;
    /* This run's listing had lines that name no message the client can
     * fetch: a known message it did not list readably is kept, not
     * forgotten (it may be the one such a line stood for), unless it was
     * not listed in the run before either (see ZQ_Email_Message.missed). */
    uint8_t listingPartial;

    /* Known ids and this run's work. */
    std::unordered_map<std::string, std::unique_ptr<ZQ_Email_Message>> messageTable;
    std::deque<ZQ_Email_Message *> retrieveList;
    std::deque<ZQ_Email_Message *> deleteList;
    uint64_t nextOrder;

    /* Reading: lines through the line reader, messages raw. */
    ZQ_Engine_TransportSource source;
    ZQ_Engine_LineReader *lines;
    std::string reply; /* the last one-line reply */
    uint8_t readBuff[4096];
    uint32_t readBuffUsed;
    uint8_t statusDone; /* the status line of a TOP or RETR reply is read */
    std::string writeBuff;

    /* IMAP: commands sent over the account's life (tags A000 to A999),
     * this run's SEARCH numbers and UIDVALIDITY, literal bytes to come. */
    uint32_t imapCommandNr;
    char imapTag[8];
    std::deque<int> imapNumbers;
    uint32_t imapValidity;
    uint32_t messageLeft;

    /* POP3: the fetch command sent ahead while the message before it is
     * stored (its message number, 0 when none; see the POP3 actions). */
    int pop3Ahead;
    uint8_t pop3AheadState;
    uint8_t pop3AheadAwaited;
    std::string pop3AheadBuff;
    /* POP3: receives the fetch reply being read has taken so far. */
    uint32_t pop3Receives;
    /* POP3: the lines of this run's listing that gave each id, and each
     * line's id and the key of its message, in the listing's order. */
    std::unordered_map<std::string, int> pop3Listed;
    std::vector<std::pair<std::string, std::string>> pop3Keys;
    /* POP3: this run's references of shared ids that name no content (see
     * ZQ_Email_Message.legacy), by id those whose stored file was not read
     * yet, and by id and file digest ("<id>\n<digest>") those read: a mail
     * looks up its own digest and reads no more files than it must. */
    std::unordered_map<std::string, std::vector<std::string>> pop3LegacyUnread;
    std::unordered_map<std::string, std::vector<std::string>> pop3LegacyRead;
    /* POP3, heads only: the mails of each shared id and head digest
     * ("<id>\n<digest>") read in this session, which a head cannot tell
     * apart (see sharedKnown). */
    std::unordered_map<std::string, int> pop3HeadsRead;
    /* POP3: mail of a shared id found due for deletion after its fetch:
     * the stores are synced before the first DELE. */
    uint8_t pop3DeleteSync;
    /* POP3: where the fetches of a run stopped, for the next run to go on
     * there (a server may end every session after so many fetches): the
     * run's fetches are not done (the session ended before), or were cut
     * to a number (pop3Capped); the mails read whole in the session; the
     * listing number of the last. */
    uint8_t pop3FetchesLeft;
    uint8_t pop3Capped;
    uint32_t pop3Fetched;
    int pop3LastRead;

    /* NNTP: the article range asked for this run. */
    int nntpFirst;
    int nntpLast;
} ZQ_Email_Account;

/* ---- Module ---- */
/* The system user, through which every lookup of the module runs. */
ZQ_Res_Handle ZQ_Email_User(void);
void ZQ_Email_UserSet(ZQ_Res_Handle user);

/* ---- Accounts (email_account.cpp) ---- */
ZQ_RS ZQ_Email_AccountTypeChange(void *tag, uint32_t op, const ZQ_WCHAR *user, const char *address,
                                 ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msgHandle);
/* Applies the items to a fresh configuration. */
void ZQ_Email_AccountConfigure(ZQ_Email_AccountConfig *config, const ZQ_Engine_TcpProvider **tcp, int tag,
                               uint32_t itemCount, const ZQ_Message_Item *items);
ZQ_RS ZQ_Email_AccountClose(ZQ_Email_Account *account);
void ZQ_Email_AccountCloseAll(void);
ZQ_RS ZQ_Email_AccountSchedule(ZQ_Email_Account *account, uint32_t seconds);
/* Seconds before the retry after `failure` failed runs in a row. */
uint32_t ZQ_Email_BackoffSeconds(uint32_t retrySeconds, uint32_t failure);
void ZQ_Email_AccountExecuteTimer(void *tag);
void ZQ_Email_PollStop(void);
ZQ_RS ZQ_Email_AccountMessageSeen(ZQ_Email_Account *account, int nr, const char *id, uint8_t *isNew);
ZQ_RS ZQ_Email_AccountMessagesClear(ZQ_Email_Account *account);
/* The session's deletions took effect (POP3 QUIT or IMAP CLOSE answered
 * well): forgets the mail marked deleted; the first failure. */
ZQ_RS ZQ_Email_DeletionsDone(ZQ_Email_Account *account);
ZQ_RS ZQ_Email_AccountMessageRemove(ZQ_Email_Message *message);
/* Deletes the message's reference (the message stays known, not stored). */
ZQ_RS ZQ_Email_AccountRefForget(ZQ_Email_Message *message);
/* Records the message's reference; fileTime: the key time of its stored
 * file (NULL without one), which becomes the reference's time. */
ZQ_RS ZQ_Email_AccountMessageStore(ZQ_Email_Message *message, const ZQ_Time *fileTime = nullptr);
/* The account's engine record, for the references of several messages
 * (released with ZQ_Engine_AccountRelease, abandoned). */
ZQ_RS ZQ_Email_AccountRecordFind(ZQ_Email_Account *account, ZQ_Res_Handle *acct);
/* Rewrites the stored reference of an earlier build with the status bit
 * of this build's (ZQ_EMAIL_REF_STATUS_CURRENT): found under its item's
 * id of today, it is that item's. */
ZQ_RS ZQ_Email_AccountMessageCurrent(ZQ_Email_Message *message);
/* ZQ_Email_AccountMessageStore through the account's record. */
ZQ_RS ZQ_Email_AccountRefStore(ZQ_Res_Handle acct, ZQ_Email_Message *message, const ZQ_Time *fileTime);
/* The key of the account's message file of the time: the prefix given to
 * ZQ_Email_MessagePrepare (the account's type), the address and the time. */
void ZQ_Email_FileKey(const ZQ_Email_Account *account, const char *prefix, const ZQ_Time *time, char *key,
                      size_t size);
ZQ_RS ZQ_Email_AccountMessagesUnseen(ZQ_Email_Account *account);
/* Chooses the work of a mail run; the failure event's status when
 * forgetting a vanished id failed. */
ZQ_RS ZQ_Email_AccountChooseWork(ZQ_Email_Account *account);
/* The end of a run: success, failure (back-off), or aborted with the
 * protocol's aborted incident already raised. */
void ZQ_Email_RunSucceeded(ZQ_Email_Account *account, const char *alertModule, uint32_t okIncident);
void ZQ_Email_RunFailed(ZQ_Email_Account *account);
/* Closes the run's connection and its line reader. */
void ZQ_Email_ConnectionClose(ZQ_Email_Account *account);
/* Raises an incident of the account with count parameters made by the
 * engine's ZQ_Engine_AlertParam* calls. */
void ZQ_Email_Incident(ZQ_Email_Account *account, const char *module, uint32_t id, int32_t level, int count, ...);

/* ---- Received mail to events (email_message.cpp) ---- */
ZQ_RS ZQ_Email_MessageLibStart(void);
ZQ_RS ZQ_Email_MessageLibStop(void);
/* Prepares the reading of one message; prefix names the file ("POP3");
 * dotted: the message ends at a "." line (else at the final feed). */
ZQ_RS ZQ_Email_MessagePrepare(ZQ_Email_Account *account, const char *prefix, ZQ_BOOL dotted = TRUE);
/* Feeds bytes; 0 at the message's end, ZQ_RSIncomplete for more; final:
 * these are the message's last bytes. The stored file gets the message's
 * lines unstuffed (dotted), else the bytes fed as they are. */
ZQ_RS ZQ_Email_MessageFeed(ZQ_Email_Account *account, uint32_t length, const char *bytes, uint32_t *used,
                           ZQ_BOOL final = FALSE);
/* Drops a message whose reading failed. */
void ZQ_Email_MessageAbandon(ZQ_Email_Account *account);
/* The message read whole (the head of the retrieve list) goes to the ones
 * to be recorded; whether it is reported or ignored (from this host, too
 * old) is decided here. */
void ZQ_Email_MessageReceived(ZQ_Email_Account *account);
/* Records the messages read whole, in one transaction: each one's stored
 * file, event and reference are written together with the others' or not
 * at all (a message not recorded is fetched again: it is still on the
 * server, for nothing is deleted before what was fetched is recorded and
 * synced). A message whose event, reference or stored file cannot be
 * written is left out (no file of it stays), named in incident 654, and
 * the others are written without it; the events' handlers run once the
 * transaction stands. The first failure of the group as a whole (then
 * each message is named). */
ZQ_RS ZQ_Email_MessagesRecord(ZQ_Email_Account *account);
/* Drops the messages read whole without recording them (an account being
 * closed): they are fetched again. */
void ZQ_Email_MessagesDrop(ZQ_Email_Account *account);
/* ZQ_Email_MessageReceived and ZQ_Email_MessagesRecord: the message
 * recorded on its own (with any received before it). */
ZQ_RS ZQ_Email_MessageEvent(ZQ_Email_Account *account);
/* Sets the account as the parser's tag and the handlers below. */
void ZQ_Email_MessageHandlersSet(ZQ_Email_Account *account);
/* The handlers. */
void ZQ_Email_MessageLine(void *tag, uint32_t length, const char *line);
void ZQ_Email_MessageHeader(void *tag, const char *name, const char *value, const char *const *params);
void ZQ_Email_MessageAddress(void *tag, const char *name, const char *const *values);
void ZQ_Email_MessageDate(void *tag, const char *name, const ZQ_Time *date);
void ZQ_Email_MessageSummary(void *tag, const char *label, const char *type, const char *charset,
                             const char *disposition, const char *id, const ZQ_WCHAR *subject, const char *fileName);
/* UTF-8 into a UTF-16 field of `units` units, '?' for invalid bytes. */
void ZQ_Email_ToWide(const char *text, ZQ_WCHAR *out, size_t units);

/* ---- Session steps of the mail clients (email_session.cpp) ---- */
/* The server's address into the account's ip: at once for a dotted
 * address (0), else a lookup (ZQ_RSOperationPending: completion follows). */
ZQ_RS ZQ_Email_ServerLookup(ZQ_Email_Account *account, ZQ_Engine_OpCompletion completion);
/* Opens the socket and starts the connect to the account's port, or to
 * the default one (securePort with SECURE). */
ZQ_RS ZQ_Email_ServerConnect(ZQ_Email_Account *account, uint16_t plainPort, uint16_t securePort,
                             ZQ_Engine_OpCompletion completion);
typedef enum { ZQ_EMAIL_WORK_NONE, ZQ_EMAIL_WORK_HEADER, ZQ_EMAIL_WORK_MESSAGE, ZQ_EMAIL_WORK_DELETE } ZQ_Email_Work;
/* The run's next work: the head of the retrieve list (whole with
 * RETRIEVE), else of the delete list. */
ZQ_Email_Work ZQ_Email_AccountNextWork(const ZQ_Email_Account *account);
/* The server accepted the deletion of the delete list's head: marks it
 * deleted (still remembered: the server removes it only when the session
 * ends well). */
ZQ_RS ZQ_Email_DeleteAccepted(ZQ_Email_Account *account);
/* Creates the node; its "connection_timeout_secs" (default 10). */
int32_t ZQ_Email_ConfigTimeout(const char *node);

/* ---- Replies of the line-based clients (email_reply_read.cpp) ---- */
/* Opens the run's line reader over its connection (lines of at most
 * maxLine bytes; each receive waits waitSecs, 0 without limit). */
ZQ_RS ZQ_Email_LinesOpen(ZQ_Email_Account *a, uint32_t waitSecs, uint32_t maxLine);
/* Starts reading a reply that carries a message (after its command);
 * ZQ_RSUnexpectedResponse when bytes of an earlier reply are left. */
ZQ_RS ZQ_Email_MessageReadStart(ZQ_Email_Account *a, uint32_t waitSecs, ZQ_Engine_IOCompletion completion);
/* Takes one receive's completion: the status line, judged as soon as it
 * is whole (ZQ_RSUnexpectedResponse when positive() denies it), then the
 * message through the parser (the file named after prefix). 0: the message
 * is complete; ZQ_RSIncomplete: receive on with ZQ_Email_MessageReceive;
 * else the failure. */
ZQ_RS ZQ_Email_MessageReadChunk(ZQ_Email_Account *a, ZQ_RS rs, uint32_t bytes,
                                int (*positive)(const char *line, size_t length), const char *prefix);
ZQ_RS ZQ_Email_MessageReceive(ZQ_Email_Account *a, uint32_t waitSecs, ZQ_Engine_IOCompletion completion);

/* ---- POP3 ---- */
ZQ_RS ZQ_Email_POP3ModuleInit(void);
/* The id under which a mail of an id that other mails hold too is
 * recorded: "uidl ", 32 digits of the id's digest, a blank and 32 digits
 * of the digest of the id and the mail's content digest
 * (ZQ_Email_ContentDigest). Every such id of one server id starts alike
 * (ZQ_Email_POP3SharedPrefix, 38 characters). */
std::string ZQ_Email_POP3SharedKey(const std::string &id, const std::string &identity);
std::string ZQ_Email_POP3SharedPrefix(const std::string &id);
/* The prefix of a key made by ZQ_Email_POP3SharedKey; empty for another. */
std::string ZQ_Email_POP3SharedPrefixOf(const std::string &key);
int _POP3_Start(int state, int event, void *eventContext, int32_t *resultState);

/* ---- IMAP ---- */
ZQ_RS ZQ_Email_IMAPModuleInit(void);
int _IMAP_Start(int state, int event, void *eventContext, int32_t *resultState);

/* ---- NNTP ---- */
ZQ_RS ZQ_Email_NNTPModuleInit(void);
int _NNTP_Start(int state, int event, void *eventContext, int32_t *resultState);

/* ---- RSS ---- */
ZQ_RS ZQ_Email_RSSModuleInit(void);
int _RSS_Start(int state, int event, void *eventContext, int32_t *resultState);

#endif
