/* SMTP connections: their "SMS Connection" records (the send handles),
 * the numbers by which completions find them, and feeding their machine. */
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "smtp_conn.h"
#include "smtp_internal.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_status.h"

namespace {

/* The record behind a send handle. */
struct ConnectionRecord {
    ZQ_Res_Handle handle;
    uint64_t id;
};

uint16_t recordType = 0;
uint64_t nextId = 1;
std::unordered_map<uint64_t, std::unique_ptr<SmtpConnection>> connections;

}  // namespace

/* Each run of the engine hands out its type numbers afresh (and the
 * module may stay loaded between runs): a number is taken at every start. */
ZQ_RS ZQ_SMTP_ConnectionTypeCreate(void)
{
    recordType = ZQ_Module_ResTypeGet();
    ZQ_RS rs = ZQ_Res_TypeCreate(recordType, "SMS Connection", sizeof(ConnectionRecord), TRUE);
    if (rs != ZQ_RSNoError)
        recordType = 0;
    return rs;
}

ZQ_RS ZQ_SMTP_ConnectionTypeDestroy(void)
{
    ZQ_RS rs = ZQ_Res_TypeDestroy(recordType);
    if (rs == ZQ_RSNoError)
        recordType = 0;
    return rs;
}

ZQ_RS ZQ_SMTP_ConnectionCreate(SmtpAccount *account, SmtpConnection **out)
{
    ZQ_Res_Handle h{0, 0};
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(recordType, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    auto c = std::make_unique<SmtpConnection>();
    c->id = nextId++;
    c->handle = h;
    c->account = account;
    c->state = SmtpStateClosed;
    c->readTime = account->config.readTime;
    c->tcp = account->tcp;
    auto *record = static_cast<ConnectionRecord *>(buffer);
    record->handle = h;
    record->id = c->id;
    *out = c.get();
    connections[c->id] = std::move(c);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_ConnectionFind(ZQ_Res_Handle handle, SmtpConnection **out)
{
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Find(recordType, handle, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    auto it = connections.find(static_cast<ConnectionRecord *>(buffer)->id);
    if (it == connections.end())
        return ZQ_RSNotFound;
    *out = it->second.get();
    return ZQ_RSNoError;
}

SmtpConnection *ZQ_SMTP_ConnectionOfTag(void *tag)
{
    auto it = connections.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
    return it == connections.end() ? nullptr : it->second.get();
}

void *ZQ_SMTP_ConnectionTag(const SmtpConnection *c)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(c->id));
}

void ZQ_SMTP_ConnectionDestroy(SmtpConnection *c)
{
    if (c->account != nullptr) {
        c->account->connIdle.remove(c);
        c->account->connActive.remove(c);
    }
    ZQ_Res_Destroy(recordType, &c->handle);
    connections.erase(c->id); /* frees c */
}

void ZQ_SMTP_ConnectionFeed(SmtpConnection *c, int event)
{
    /* The machine runs on a copy of the state: an action may free the
     * connection. */
    const uint64_t id = c->id;
    int32_t state = c->state;
    _ZQ_SMTP_Conn_Start(state, event, c, &state);
    auto it = connections.find(id);
    if (it != connections.end())
        it->second->state = state;
}
