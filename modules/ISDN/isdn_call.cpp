/* Incoming calls: the account that takes a call, the ringing event, the
 * answer delay, and the end of a call. */
#include <string.h>

#include <new>

#include "isdn_internal.h"
#include "zq_alert.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// Decides which account takes an incoming call and keeps the record of that call until its
// connection is gone. ZQ_ISDN_CAPIListen goes through the accounts and hands the first match to
// takeCall, which answers at once or starts a timer that runs answerDelayed. During that delay
// delayState watches for the caller hanging up; an answered call ends through ZQ_ISDN_CallEnd. A
// record stands in the module's list and, while its account is open, in the account's list too;
// destroyCall takes it out of both before freeing it.
const char kUnidentified[] = "Unidentified caller";

/* Every call the module holds. */
std::list<ZQ_ISDN_Call *> calls;

/* The shorter of the two numbers is the end of the longer one. */
bool matches(const std::string &address, const std::string &called)
{
    // Works whichever side carries the prefix: with "1234" and "49301234" the last four characters
    // of the longer are compared, so they match, while "1235" would not. An empty number on either
    // side matches everything.
    const std::string &shorter = address.size() <= called.size() ? address : called;
    const std::string &longer = address.size() <= called.size() ? called : address;
    return longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

void alert(uint32_t id, const char *called, const char *caller)
{
    ZQ_Engine_Alert(1, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, id, ZQ_Engine_AlertParamString(called),
                                              ZQ_Engine_AlertParamString(caller)));
}

ZQ_RS answer(ZQ_ISDN_Call *call)
{
    if (call->owner.accountType == ZQ_ISDN_FAX)
        return ZQ_ISDN_CAPIAnswerFax(call);
    if (call->owner.accountType == ZQ_ISDN_VOICE)
        return ZQ_ISDN_CAPIAnswerVoice(call);
    return ZQ_RSWrongState;
}

void destroyCall(ZQ_ISDN_Call *call)
{
    if (call->delayTimerSet)
        ZQ_Engine_TimerDestroy(&call->delayTimer);
    if (call->account)
        call->account->calls.remove(call);
    calls.remove(call);
    // The handle lies inside the object, and the object was built by placement new in the
    // resource's payload, so the handle is copied out and the destructor run by hand before the
    // resource goes.
    ZQ_Res_Handle h = call->handle;
    call->~ZQ_ISDN_Call();
    ZQ_Res_Destroy(ZQ_ISDN_ResTypeConnection(), &h);
}

/* The caller hung up before the call was answered. */
void delayState(void *tag, uint32_t state, const uint8_t *, uint32_t)
{
    if (state != ZQ_CAPI_DISCONNECTED)
        return;
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "DelayState: call was disconnected before we answered");
    call->conn = nullptr;
    if (call->callLogRinging)
        ZQ_ISDN_Received(call->owner, ZQ_ISDN_EVENT_MISSED, call->calling.c_str(), nullptr, &call->logTime);
    destroyCall(call);
}

void answerDelayed(void *tag)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    // Cleared first because the flag stands for a timer still running: destroyCall would destroy
    // the timer again, and ZQ_ISDN_CallDetach would refuse the call as unanswered.
    call->delayTimerSet = false;
    ZQ_RS rs = answer(call);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "AnswerDelayed: failed (%s)", ZQ_ISDN_StatusText(rs));
}

ZQ_RS takeCall(ZQ_ISDN_Account *a, const char *called, const char *caller, bool anonymous, ZQ_Time logTime,
               ZQ_CAPI_Connection *conn)
{
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_ISDN_ResTypeConnection(), &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *call = new (payload) ZQ_ISDN_Call;
    call->handle = h;
    call->account = a;
    call->owner = ZQ_ISDN_CallOwner{a->user, a->accountType, a->address, a->config};
    call->conn = conn;
    call->called = called;
    call->calling = caller;
    // Decides whether a hang-up is logged as missed: a call without a number counts only if the
    // account has logAnonymous set.
    call->callLogRinging = !anonymous || a->config.logAnonymous;
    call->logTime = logTime;
    a->calls.push_back(call);
    calls.push_back(call);
    if (a->config.answerDelay == 0) {
        rs = answer(call);
    } else {
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Listen: starting timer to answer in %u secs", a->config.answerDelay);
        rs = ZQ_Engine_TimerCreate(static_cast<int32_t>(a->config.answerDelay), 0, answerDelayed, call,
                                   &call->delayTimer);
        if (rs == ZQ_RSNoError) {
            // Set before the monitor is installed, so that destroyCall also stops the timer when
            // ZQ_CAPI_Monitor fails; otherwise answerDelayed would later run on a freed call.
            call->delayTimerSet = true;
            rs = ZQ_CAPI_Monitor(conn, call, delayState);
        }
    }
    if (rs != ZQ_RSNoError) {
        /* Not taken: the caller hears no more ringing from us. */
        ZQ_CAPI_Monitor(conn, nullptr, nullptr);
        // The monitor carries the call as its tag, so it has to be off before the record is freed.
        destroyCall(call);
    }
    return rs;
}

}  // namespace

void ZQ_ISDN_CAPIListen(void *, const char *called, const char *calling, ZQ_CAPI_Connection *conn)
{
    const char *caller = calling ? calling : kUnidentified;
    const char *calledText = called ? called : "";
    alert(905, calledText, caller);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Listen: incoming call from %s to %s", caller, calledText);
    ZQ_ISDN_Account *taker = nullptr;
    ZQ_RS rs = ZQ_RSNoError;
    for (ZQ_ISDN_Account *a : ZQ_ISDN_Accounts()) {
        const bool match = matches(a->address, calledText);
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Match: call from %s to %s %s match account %s", caller, calledText,
                      match ? "did" : "didn't", a->address.c_str());
        if (!match) {
            alert(906, calledText, caller);
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Listen: ignoring call from %s to %s", caller, calledText);
            continue;
        }
        ZQ_Time logTime{0, 0};
        ZQ_ISDN_CallOwner owner{a->user, a->accountType, a->address, a->config};
        // The event gets the raw number, which is null for an unidentified caller. The time goes
        // on into the call, for a later missed or fax event.
        ZQ_ISDN_Received(owner, ZQ_ISDN_EVENT_RINGING, calling, nullptr, &logTime);
        // The first match wins. Further matches still get their ringing event but then only raise
        // the incident that names the taker; if taking fails, the loop stops and later accounts
        // are neither notified nor tried.
        if (taker == nullptr) {
            taker = a;
            rs = takeCall(a, calledText, caller, calling == nullptr, logTime, conn);
            if (rs != ZQ_RSNoError)
                break;
            continue;
        }
        ZQ_Engine_AlertIncident(
            3, __FILE__, __LINE__,
            ZQ_Engine_AlertIncidentParamsFunc(ZQ_ISDN_MODULE, 440, a->user.c_str(), a->accountType.c_str(),
                                              a->address.c_str(), ZQ_Engine_AlertParamWString(taker->user.c_str()),
                                              ZQ_Engine_AlertParamString(taker->accountType.c_str()),
                                              ZQ_Engine_AlertParamString(taker->address.c_str())));
    }
    if (rs != ZQ_RSNoError) {
        const char *text = ZQ_CAPI_Error();
        if (text)
            ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "Listen: CAPI call failed (%s)", text);
        else
            ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "Listen: failed (%s)", ZQ_ISDN_StatusText(rs));
    }
    // taker stays set when takeCall fails, so the status has to be tested as well.
    if (taker == nullptr || rs != ZQ_RSNoError) {
        /* A call nobody takes is refused, so that it does not hold the
         * line alerting. */
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Listen: no account takes the call, rejecting it");
        ZQ_CAPI_Answer(conn, 1, 0, 0, 0, nullptr, nullptr, nullptr);
    }
}

void ZQ_ISDN_CallEnd(ZQ_ISDN_Call *call)
{
    call->conn = nullptr;
    if (call->fax)
        ZQ_ISDN_FaxEnd(call);
    else
        ZQ_ISDN_VoiceEnd(call);
    destroyCall(call);
}

void ZQ_ISDN_CallDetach(ZQ_ISDN_Call *call)
{
    if (call->account)
        call->account->calls.remove(call);
    call->account = nullptr;
    if (call->conn && call->delayTimerSet) {
        /* Not answered yet: refuse it; the disconnection ends the record. */
        ZQ_Engine_TimerDestroy(&call->delayTimer);
        call->delayTimerSet = false;
        ZQ_CAPI_Answer(call->conn, 1, 0, 0, 0, nullptr, call, nullptr);
        ZQ_CAPI_Monitor(call->conn, call, delayState);
        // delayState runs when the refused connection goes, and with this flag off it frees the
        // record without logging a missed call.
        call->callLogRinging = false;
    }
    /* An answered call goes on with what it kept of the account. */
}

void ZQ_ISDN_CallsEnd()
{
    // ZQ_ISDN_CallEnd removes the call from this list, so the front is fetched anew each time; an
    // iterator kept across the call would be left dangling.
    while (!calls.empty())
        ZQ_ISDN_CallEnd(calls.front());
}
