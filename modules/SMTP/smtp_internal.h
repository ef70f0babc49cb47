/* The SMTP module's accounts and connections.
 *
 * Every active account of type "SMTP" has one SmtpAccount, keyed by its
 * address (two users cannot hold SMTP accounts of the same address). A send
 * runs on one SmtpConnection of the account, driven by the connection
 * machine (smtp_conn.h); a connection that finished a mail is held open
 * for the idle time and taken by the account's next send. The send handle
 * the engine holds is the handle of the connection's "SMS Connection"
 * record, which names the connection by a number that is never reused, so
 * that a stale handle or a completion that arrives after the connection
 * has gone finds nothing. Everything runs on the dispatcher thread. */
#ifndef SMTP_INTERNAL_H
#define SMTP_INTERNAL_H

#include <stdint.h>

#include <list>
#include <string>

#include "smtp_text.h"
#include "zq_iconv.h"
#include "zq_ip.h"
#include "zq_line_reader.h"
#include "zq_message_blob.h"
#include "zq_process.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_status.h"
#include "zq_tcp.h"

/* Account items (class 4, category 2, instance 0). */
#define ZQ_SMTP_ITEM_SERVER 0x4022D000u
#define ZQ_SMTP_ITEM_USER 0x4022E000u
#define ZQ_SMTP_ITEM_PASSWORD 0x4022F000u
#define ZQ_SMTP_ITEM_PORT 0x40230000u
#define ZQ_SMTP_ITEM_SECURE 0x40238000u
#define ZQ_SMTP_ITEM_SENDEREMAIL 0x40240000u
#define ZQ_SMTP_ITEM_SENDERNAME 0x40241002u
#define ZQ_SMTP_ITEM_CHARSET 0x40242000u
#define ZQ_SMTP_ITEM_HTML 0x40243000u
#define ZQ_SMTP_ITEM_SMS 0x40257000u

/* Ports when the account names none: plain, and implicit TLS (SECURE). */
#define ZQ_SMTP_PORT 25
#define ZQ_SMTP_PORT_SECURE 465

/* Field limits of a send start (characters, terminator included). */
#define ZQ_SMTP_TO_MAX 128
#define ZQ_SMTP_SUBJECT_MAX 256
#define ZQ_SMTP_CONTENT_TYPE_MAX 64

/* The longest reply line read; a longer one fails the reply. */
#define ZQ_SMTP_REPLY_LINE_MAX 4096
/* The mail's content is collected and sent once it holds ZQ_SMTP_SEND_AT
 * bytes, and at the mail's end (so that a short mail goes in one send with
 * its end, not in pieces that each wait for the peer's acknowledgement).
 * A send larger than ZQ_SMTP_WRITE_MAX fails with ZQ_RSBufferOverflow (the
 * content grows past ZQ_SMTP_SEND_AT by one encoded chunk at most). */
#define ZQ_SMTP_SEND_AT 8192
#define ZQ_SMTP_WRITE_MAX 32768

struct SmtpConnection;

struct SmtpConfig {
    std::string server;
    std::string user;
    std::string password;
    std::string senderEmail;
    std::u16string senderName;
    std::string charset = "ISO-8859-1";
    uint16_t port = 0; /* 0: ZQ_SMTP_PORT, or ZQ_SMTP_PORT_SECURE with secure */
    bool secure = false;
    bool html = false;
    uint32_t idleTime = 30; /* seconds */
    uint32_t readTime = 60; /* seconds; 0: no limit */
};

struct SmtpAccount {
    std::u16string user;
    std::string accountType = "SMTP";
    std::string address;
    ZQ_Engine_TableAccountEntry info{};
    ZQ_Res_Handle msg{0, 0}; /* the item message, locked while held */
    SmtpConfig config;
    const ZQ_Engine_TcpProvider *tcp = nullptr;
    zq_iconv_t textConv = nullptr; /* UTF-16LE to the account charset */
    zq_iconv_t utf8Conv = nullptr; /* UTF-16LE to UTF-8, for text the charset cannot hold */
    std::list<SmtpConnection *> connIdle;   /* held, oldest first */
    std::list<SmtpConnection *> connActive; /* carrying a send */
};

enum SmtpOpType { SmtpOpNone = 0, SmtpOpStart, SmtpOpData, SmtpOpText, SmtpOpFile, SmtpOpFinish };
enum SmtpFileEncoding { SmtpFileRelay = 0, SmtpFileQuoted, SmtpFileBase64 };

struct SmtpSendOp {
    ZQ_Engine_OpCompletion compl_ = nullptr;
    void *complTag = nullptr;
    SmtpOpType type = SmtpOpNone;
    /* start */
    std::string to;
    std::u16string subject;
    std::string contentType;
    /* data */
    uint32_t dataSize = 0;
    const char *data = nullptr;
    /* text */
    uint32_t textSize = 0; /* UTF-16 units left */
    const ZQ_WCHAR *text = nullptr;
    /* file */
    ZQ_Res_Handle fileHandle{0, 0};
    SmtpFileEncoding encoding = SmtpFileRelay;
    bool endOfFile = false;
    uint32_t readSize = 0;
};

/* Decides the event after the EHLO reply (the connection's parse). */
typedef int (*SmtpReplyParser)(SmtpConnection *connection);

struct SmtpConnection {
    ZQ_Res_Handle handle{0, 0}; /* the send handle */
    uint64_t id = 0;
    int32_t state = 1;
    SmtpAccount *account = nullptr;
    const ZQ_Engine_TcpProvider *tcp = nullptr; /* the account's table when created */
    ZQ_IP_Address ip{};
    ZQ_Res_Handle socket{0, 0};
    ZQ_Res_Handle timer{0, 0};
    bool timed = false;
    ZQ_RS result = ZQ_RSNoError;
    SmtpSendOp op;
    SmtpReplyParser parse = nullptr;
    uint32_t count = 0; /* mails finished */
    uint32_t readTime = 60;

    ZQ_Engine_TransportSource source{};
    ZQ_Engine_LineReader *lines = nullptr;
    SmtpReply reply;
    /* Lines of the current reply read by the last completion; 0 when a
     * failure came before any line of it. */
    uint32_t replyLines = 0;

    /* The part the mail's content goes into: none yet (the first part's
     * header waits for the first content, whose characters choose its
     * charset), a text part (quoted-printable, declaring partCharset and
     * written through partConv), or a file's part. */
    enum { PartNone, PartText, PartFile } part = PartNone;
    std::string contentType; /* the start's, of the text parts */
    std::string partCharset;
    zq_iconv_t partConv = nullptr;
    std::string boundary;
    /* Random hex digits for the mail's Message-ID, drawn with the
     * boundary. */
    std::string messageRandom;
    std::string messageId;
    /* The name this host gave in EHLO (or HELO): the Message-IDs of the
     * connection's mails use it too. */
    std::string host;
    std::string writeBuff; /* the send in progress */
    std::string bodyBuff;  /* the mail's content not sent yet */
    SmtpBodyStuffer stuffer;
    SmtpQpEncoder qp;
    bool qpOpen = false; /* the text part's encoder holds state */
    /* The first half of a surrogate pair that ended a text: joined to the
     * second half that begins the next text (then that text is converted
     * from `joined`), else written as "?". */
    char16_t pendingHigh = 0;
    std::u16string joined;
};

/* ---- Accounts (smtp_account.cpp) ---- */
ZQ_RS ZQ_SMTP_AccountTypeRegister(void);
ZQ_RS ZQ_SMTP_AccountTypeDeregister(void);
ZQ_RS ZQ_SMTP_AccountFind(const char *address, SmtpAccount **account);
/* Applies the items to a fresh configuration; 420002 for an empty server
 * or an unsafe sender address, 420062 for an unknown charset. */
ZQ_RS ZQ_SMTP_AccountConfigure(SmtpAccount *account, uint32_t itemCount, const ZQ_Message_Item *items);
ZQ_RS ZQ_SMTP_AccountClose(SmtpAccount *account);

/* ---- Connections (smtp_connection.cpp) ---- */
ZQ_RS ZQ_SMTP_ConnectionTypeCreate(void);
ZQ_RS ZQ_SMTP_ConnectionTypeDestroy(void);
/* A new connection of the account in state 1 (not in a list yet). */
ZQ_RS ZQ_SMTP_ConnectionCreate(SmtpAccount *account, SmtpConnection **connection);
/* The connection a send handle names; ZQ_RSNotFound when it is gone. */
ZQ_RS ZQ_SMTP_ConnectionFind(ZQ_Res_Handle handle, SmtpConnection **connection);
/* The connection a completion's tag names, or NULL when it is gone. */
SmtpConnection *ZQ_SMTP_ConnectionOfTag(void *tag);
void *ZQ_SMTP_ConnectionTag(const SmtpConnection *connection);
/* Takes the connection out of its account's list and frees it. */
void ZQ_SMTP_ConnectionDestroy(SmtpConnection *connection);
/* Feeds an event to the connection's machine. */
void ZQ_SMTP_ConnectionFeed(SmtpConnection *connection, int event);

/* ---- Sending (smtp_send.cpp) ---- */
ZQ_RS ZQ_SMTP_SendStart(void *tag, const ZQ_WCHAR *user, const char *accountType, const char *address,
                        const char *to, const ZQ_WCHAR *subject, const char *contentType, ZQ_Res_Handle *sendHandle,
                        ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_RS ZQ_SMTP_SendText(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                       ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_RS ZQ_SMTP_SendData(ZQ_Res_Handle sendHandle, uint32_t dataSize, const void *data,
                       ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_RS ZQ_SMTP_SendFile(ZQ_Res_Handle sendHandle, ZQ_Res_Handle fileHandle, ZQ_Engine_OpCompletion completion,
                       void *complTag);
ZQ_RS ZQ_SMTP_SendFinish(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_RS ZQ_SMTP_SendAbort(ZQ_Res_Handle sendHandle);

#endif
