/* The ISDN module's records and the functions its files share. */
#ifndef ZQ_ISDN_INTERNAL_H
#define ZQ_ISDN_INTERNAL_H

#include <list>
#include <string>

#include "zq_audio.h"
#include "zq_capi.h"
#include "zq_defs.h"
#include "zq_isdn_fax.h"
#include "zq_message_blob.h"
#include "zq_records.h"
#include "zq_time.h"

#define ZQ_ISDN_TRACE "ISDN"
#define ZQ_ISDN_MODULE "ISDN"
#define ZQ_ISDN_VOICE "ISDN Voice"
#define ZQ_ISDN_FAX "ISDN Fax"

/* Event types of calls. */
#define ZQ_ISDN_EVENT_RINGING 0x80000001u
#define ZQ_ISDN_EVENT_MISSED 0x40000001u
#define ZQ_ISDN_EVENT_MESSAGE 2u

/* Bytes of one greeting or beep block on the line. */
#define ZQ_ISDN_BLOCK 2048u

struct ZQ_ISDN_Call;

/* The configuration of an account from its items. */
struct ZQ_ISDN_AccountConfig {
    bool logRinging = false, logAnonymous = false;
    uint32_t answerDelay = 15;
    std::string stationId, faxHeader;
    std::string messageFile;
    bool takeMessage = false;
    std::string charset = "ISO-8859-1";
};

/* One active account of type "ISDN Voice" or "ISDN Fax". */
struct ZQ_ISDN_Account {
    ZQ_Res_Handle handle{0, 0};
    std::u16string user;
    std::string accountType, address;
    ZQ_Res_Handle msg{0, 0};
    bool msgLocked = false;
    ZQ_Engine_TableAccountEntry info{};
    ZQ_ISDN_AccountConfig config;
    std::list<ZQ_ISDN_Call *> calls;
};

/* What a call keeps of its account, so that it can end after the account
 * was closed. */
struct ZQ_ISDN_CallOwner {
    std::u16string user;
    std::string accountType, address;
    ZQ_ISDN_AccountConfig config;
};

struct ZQ_ISDN_Buffer {
    ZQ_Res_Handle handle;
    uint32_t buffUsed;
    uint8_t buff[ZQ_ISDN_BLOCK];
};

/* One incoming call taken by an account. */
struct ZQ_ISDN_Call {
    ZQ_Res_Handle handle{0, 0};
    ZQ_ISDN_Account *account = nullptr; /* NULL once the account closed */
    ZQ_ISDN_CallOwner owner;
    ZQ_CAPI_Connection *conn = nullptr;
    bool delayTimerSet = false;
    ZQ_Res_Handle delayTimer{0, 0};
    std::string called, calling;
    bool b3Started = false; /* the B3 connection came up (once per call) */
    bool callLogRinging = false;
    ZQ_Time logTime{0, 0};
    /* recording */
    bool record = false, recStart = false;
    std::string recFileName;
    ZQ_Res_Handle recFileHandle{0, 0};
    ZQ_Audio_Converter *recConv = nullptr;
    ZQ_Audio_Format recDesc{};
    uint32_t recBytes = 0;
    /* fax */
    bool fax = false;
    ZQ_ISDN_FaxCall faxCall{};
    uint32_t recFaxPages = 0;
    std::string recFaxStationId;
    /* greeting */
    bool play = false;
    ZQ_Audio_Converter *playConv = nullptr;
    ZQ_Audio_Format playDesc{};
    ZQ_Res_Handle playFileHandle{0, 0};
    bool playFileOpen = false;
    std::string playHeld; /* sample bytes read with the header */
    std::list<ZQ_ISDN_Buffer *> buffers;
};

/* Module state. */
uint16_t ZQ_ISDN_ResTypeApplication();
uint16_t ZQ_ISDN_ResTypeAccount();
uint16_t ZQ_ISDN_ResTypeConnection();
uint16_t ZQ_ISDN_ResTypeBuffer();
ZQ_Res_Handle ZQ_ISDN_User();
uint32_t ZQ_ISDN_FaxQuality();
uint32_t ZQ_ISDN_BeepVolume();
const char *ZQ_ISDN_StatusText(ZQ_RS rs);

/* Accounts. */
ZQ_RS ZQ_ISDN_AccountTypesRegister();
ZQ_RS ZQ_ISDN_AccountTypesDeactivate();
ZQ_RS ZQ_ISDN_AccountTypesDeregister();
ZQ_RS ZQ_ISDN_AccountConfigure(ZQ_ISDN_Account *account, uint32_t itemCount, const ZQ_Message_Item *items);
ZQ_RS ZQ_ISDN_AccountClose(ZQ_ISDN_Account *account);
void ZQ_ISDN_AccountsCloseAll();
/* The active accounts, most recently activated first. */
std::list<ZQ_ISDN_Account *> &ZQ_ISDN_Accounts();
ZQ_RS ZQ_ISDN_Received(const ZQ_ISDN_CallOwner &owner, uint32_t type, const char *caller, const char *file,
                       ZQ_Time *time);
ZQ_RS ZQ_ISDN_FaxReceived(const ZQ_ISDN_CallOwner &owner, const char *stationId, const char *caller, uint32_t pages,
                          const char *file, ZQ_Time *time);

/* CAPI side. */
ZQ_RS ZQ_ISDN_CAPIConnect();
ZQ_RS ZQ_ISDN_CAPIDisconnect();
bool ZQ_ISDN_CAPIConnected();
/* One dispatch pass of the CAPI application's messages. */
void ZQ_ISDN_CAPIProcess();

/* Outgoing data calls (CIP 2, the B-protocol defaults), or analog modem
 * calls (CIP 1) on a controller that can place them (else 420060). */
ZQ_RS ZQ_ISDN_CAPIDialDigital(const char *called, const char *calling, const ZQ_CAPI_ConnectionUpcalls *upcalls,
                              void *tag, ZQ_CAPI_Connection **conn);
ZQ_RS ZQ_ISDN_CAPIDialAnalog(const char *called, const char *calling, const ZQ_CAPI_ConnectionUpcalls *upcalls,
                             uint16_t dataBits, uint16_t parity, uint16_t stopBits, void *tag,
                             ZQ_CAPI_Connection **conn);

/* The SMS provider "SMS ISDN" (isdn_sms.cpp): registered at start with
 * its record types and settings, channels ended without
 * completions at disconnect (the calls go with the CAPI application). */
ZQ_RS ZQ_ISDN_SMSRegister();
ZQ_RS ZQ_ISDN_SMSDeregister();
void ZQ_ISDN_SMSCloseAll();

/* Calls. */
void ZQ_ISDN_CAPIListen(void *appTag, const char *called, const char *calling, ZQ_CAPI_Connection *conn);
/* Ends a call whose connection is gone (state 0 handling) and frees it. */
void ZQ_ISDN_CallEnd(ZQ_ISDN_Call *call);
/* Takes the call from its account (which is closing): an answered call
 * goes on to its end, one waiting for its answer is refused. */
void ZQ_ISDN_CallDetach(ZQ_ISDN_Call *call);
/* Ends every call (the CAPI application is going away). */
void ZQ_ISDN_CallsEnd();
ZQ_RS ZQ_ISDN_CAPIAnswerVoice(ZQ_ISDN_Call *call);
ZQ_RS ZQ_ISDN_CAPIAnswerFax(ZQ_ISDN_Call *call);
void ZQ_ISDN_VoiceEnd(ZQ_ISDN_Call *call);
void ZQ_ISDN_FaxEnd(ZQ_ISDN_Call *call);

#endif
