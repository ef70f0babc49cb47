/* The engine's HTTP/1.x server: one listening TCP port, one request per
 * connection, each request handed to the command layer with the server's
 * transport callbacks; every response closes its connection.
 *
 * A connection reads one request head of at most ZQ_ENGINE_HTTP_BUFF_SIZE
 * bytes: the first byte must come within "/engine/http/connection_timeout_secs"
 * seconds, and the whole head within as many seconds of its first byte. A
 * time-out or a closed peer ends the connection without a response. At most "/engine/http/connections_max"
 * server connections are open (0: three eighths of the process's descriptor
 * limit, each connection counting for its socket and a download's file); at
 * the cap a new one ends the oldest connection still reading its head, and
 * with none reading its head the new one is answered 503 (with Retry-After)
 * without being read, and ends. The listening socket's backlog is the
 * system's maximum. A response
 * whose reader takes none of it for "/engine/http/send_timeout_secs"
 * seconds (0: no bound) ends its connection.
 *
 * The session is the one named by the cookie "VKSE" or, without that
 * cookie, by the URL parameter "session"; an unknown or missing id gives a
 * new anonymous session, which only lasts beyond the request when it is
 * used: when a response sets its cookie, a user signs on to it or a handler
 * asks for its id. The request holds its session until the connection
 * ends: the session's time does not run meanwhile (it does not expire),
 * and runs on from then. Basic credentials sign on a session that is not signed
 * on (the session then gets a new id), unless the client's address has
 * failed too often lately (http_signon.h). A 401 answer carries a Basic
 * challenge.
 *
 * A head the server cannot take is answered by the server itself (400,
 * 414, 431 or 501, see http_refusal.h) and the connection ends.
 *
 * The response operations are reached through the command layer
 * (ZQ_Engine_CommandProcs); each takes the connection as its request tag and
 * answers ZQ_RSNotInitialized before the start. Every response carries a
 * Date header; the response to a HEAD request carries its head only, the
 * body that the handler writes is dropped. Dispatcher thread only. */
#ifndef ZQ_HTTP_SERVER_H
#define ZQ_HTTP_SERVER_H

#include "zq_command.h"
#include "zq_defs.h"
#include "zq_http.h"
#include "zq_iconv.h"
#include "zq_ip.h"
#include "zq_list.h"
#include "zq_res_types.h"
#include "zq_tcp.h"
#include "zq_user_entry.h"

ZQ_BEGIN_C

/* Bytes of each buffer of a connection (request, values, response). */
#define ZQ_ENGINE_HTTP_BUFF_SIZE 4096
/* Longest Basic credentials handed to a sign-on, UTF-16 units: a user name
 * the user store holds, a password it takes. */
#define ZQ_ENGINE_HTTP_USER_MAX (ZQ_ENGINE_USER_LEN - 1)
#define ZQ_ENGINE_HTTP_PASSWORD_MAX ZQ_ENGINE_PASSWORD_MAX

/* Roles of a connection record. */
#define ZQ_ENGINE_HTTP_ROLE_CLIENT 1
#define ZQ_ENGINE_HTTP_ROLE_SERVER 2

/* A listening port (resource type 26, "HTTP Listener"). */
typedef struct ZQ_Engine_HTTPListener {
    ZQ_ListTag list; /* link in the server's listeners */
    ZQ_IP_Address address;
    ZQ_Res_Handle handle;
    const ZQ_Engine_TcpProvider *sock;
    ZQ_Res_Handle sockHandle;
    ZQ_ListTag handlers;    /* not used */
    ZQ_ListTag connections; /* server connections accepted here */
} ZQ_Engine_HTTPListener;

/* Completion of a client request (the HTTP client's, zq_http_client.h):
 * the response head, or NULLs on a failure. */
typedef void (*ZQ_Engine_HTTPRequestCompletion)(void *tag, ZQ_RS status, ZQ_HTTP_Response *response,
                                                ZQ_HTTP_Headers *headers);

/* One server connection or one client request (resource type 27, "HTTP
 * Connection"). */
typedef struct ZQ_Engine_HTTPConnection {
    ZQ_ListTag list; /* link in its listener's connections (or the client list) */
    ZQ_Res_Handle handle;
    const ZQ_Engine_TcpProvider *sock;
    ZQ_Res_Handle sockHandle;
    ZQ_Res_Handle sessionHandle;
    ZQ_Engine_HTTPListener *listen; /* NULL once the listener is gone */
    uint8_t reading;                /* a receive is pending */
    uint8_t disconnected;           /* the transport reported the close */
    int role;                       /* ZQ_ENGINE_HTTP_ROLE_* */
    ZQ_IP_Address address;          /* the peer */
    uint32_t reqUsed;               /* head bytes received (server), request bytes written (client) */
    uint32_t reqFree;               /* client */
    char *reqPtr;                   /* client */
    char reqBuff[ZQ_ENGINE_HTTP_BUFF_SIZE];
    ZQ_HTTP_Request req;
    ZQ_HTTP_Headers reqHdrs;
    const char *reqBodyPtr; /* body bytes not yet delivered */
    int32_t reqBodyLeft;    /* body bytes still to deliver */
    uint32_t reqBodyAvail;  /* of those, already in reqBuff */
    /* The body's pace (server): its bytes come so far, when it arrived
     * (its head was read; engine clock seconds and microseconds), and where
     * the receive in hand reads to, so that a receive that ended on pace is
     * asked for again. */
    uint64_t bodyReceived;
    uint8_t bodyStarted;
    int64_t bodyStartSecs, bodyStartMicros;
    void *bodyBuffer;
    uint32_t bodyWant;
    /* When the body's bytes last came (milliseconds from its start), and
     * the timer that holds the body to its pace while no receive waits. */
    uint64_t bodyHeardMs;
    uint32_t bodyWaitUnread; /* the bytes the watch last found waiting */
    ZQ_Res_Handle bodyTimer;
    uint8_t bodyTimed;
    uint8_t answerCut; /* a write of the answer failed: its end resets */
    zq_iconv_t reqCd;
    uint32_t valsFree;
    char *valsPtr;
    char valsBuff[ZQ_ENGINE_HTTP_BUFF_SIZE];
    ZQ_HTTP_Response resp;
    ZQ_HTTP_Headers respHdrs;
    uint32_t respFree;
    zq_iconv_t respCd;
    const char *respBodyPtr; /* what a write left to send */
    int32_t respBodyLeft;
    uint32_t respBodyAvail;
    char *respPtr;
    char respBuff[ZQ_ENGINE_HTTP_BUFF_SIZE];
    ZQ_Engine_HTTPRequestCompletion perfReqCompl;
    void *perfReqTag;
    ZQ_Engine_CommandReadCompletion readCompl;
    void *readTag;
    ZQ_Engine_CommandWriteCompletion writeCompl;
    void *writeTag;
    ZQ_Res_Handle fileHandle; /* stored file being streamed */
    int encoding;             /* handed to command handlers: always 0 */
    /* Server connections still reading their request head, oldest first
     * (http_heads.h), and the head's deadline. */
    ZQ_ListTag heads;
    ZQ_Res_Handle headTimer;
    uint8_t headTimed;
    uint8_t counted; /* counted against the connection cap */
    int sendFd;          /* system file being sent (ZQ_Engine_HTTPResponseSendFile) */
    uint64_t sendOffset; /* its next byte to send */
    uint64_t sendLeft;   /* its bytes still to send */
    char *sendBuff;      /* its bytes on their way through a transport without sendFile */
    uint64_t clientId;   /* client: tag of its transport operations */
    uint8_t clientStep;  /* client: ZQ_ENGINE_HTTP_CLIENT_* */
    uint32_t signOnDelaySecs; /* server: the request's sign-on is delayed this many seconds more */
} ZQ_Engine_HTTPConnection;

/* Steps of a client request. */
#define ZQ_ENGINE_HTTP_CLIENT_CREATED 0    /* being filled */
#define ZQ_ENGINE_HTTP_CLIENT_PERFORMING 1 /* head written, connecting: the body may be appended */
#define ZQ_ENGINE_HTTP_CLIENT_SENDING 2    /* request sent or on its way, response head awaited */
#define ZQ_ENGINE_HTTP_CLIENT_RESPONDED 3  /* response head in: the body may be read */
#define ZQ_ENGINE_HTTP_CLIENT_FAILED 4     /* the request completed with a failure */

/* Bytes of sendBuff, which is made when first needed. */
#define ZQ_ENGINE_HTTP_SEND_BUFF_SIZE 65536

/* Opens a listener on address (a second listener on the same port and IP
 * is the same one; on another IP: ZQ_RSConflict). Port 0 opens one on a
 * port of the system's choice, which the listener then has as its port. */
ZQ_API ZQ_RS ZQ_Engine_HTTPListen(const ZQ_IP_Address *address);

/* For tests that run the engine and need some HTTP listener, side by side
 * with other such tests: with it on, the server's start listens on a port
 * of the system's choice in place of the configured port (which the
 * configuration must still give as a valid one). Off at first. */
ZQ_API void ZQ_Engine_HTTPAnyPort(ZQ_BOOL on);

/* ---- The server's command-layer callbacks (reqTag: the connection) ---- */

/* Request body bytes; completion(tag, status, bytes), 0 bytes: no more
 * body. Never more than the Content-Length announced. */
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestRead(void *reqTag, uint32_t size, void *buffer,
                                       ZQ_Engine_CommandReadCompletion completion, void *tag);
/* Destroys the current session and adopts the given (existing) one. */
ZQ_API ZQ_RS ZQ_Engine_HTTPSessionReplace(void *reqTag, ZQ_Res_Handle sessionHandle);
/* Prepares the response head (sent with the first write): renews the
 * session and sets the cookie "VKSE" for 200 and 301, adds "Connection:
 * close". ZQ_RSWrongState while the response has no status. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseStart(void *reqTag);
/* The server's own plain-text error response; the connection ends when it
 * has been sent. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseError(void *reqTag, const ZQ_Engine_CommandError *error);
/* Text converted to the response charset ('?' for characters it lacks);
 * ZQ_RSInvalidCharset without a usable charset. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseWriteText(void *reqTag, uint32_t chars, const ZQ_WCHAR *text,
                                             ZQ_Engine_CommandWriteCompletion completion, void *tag);
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseWriteData(void *reqTag, uint32_t size, const void *data,
                                             ZQ_Engine_CommandWriteCompletion completion, void *tag);
/* Streams a stored file (ZQ_Engine_FileRead) to its end. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseWriteFile(void *reqTag, ZQ_Res_Handle fileHandle,
                                             ZQ_Engine_CommandWriteCompletion completion, void *tag);
/* Sends length bytes of the open system file fd from offset on. A file
 * that fits behind the head goes out with it in one send; a larger one
 * passes from the file to the socket without a copy, the head sharing its
 * first segment (the transport's sendFile), or, over a transport without
 * sendFile, through sendBuff. The caller keeps fd open until the
 * completion; a file that ends early fails the write with
 * ZQ_RSNoMoreData. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseSendFile(void *reqTag, int fd, uint64_t offset, uint64_t length,
                                            ZQ_Engine_CommandWriteCompletion completion, void *tag);
/* Closes the connection and frees the record. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseFinish(void *reqTag);
/* The same for an answer that was cut: the connection is reset, so that
 * the client does not take what came for the whole answer. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseAbort(void *reqTag);

ZQ_END_C

#endif
