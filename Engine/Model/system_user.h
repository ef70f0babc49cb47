/* The system user for a piece of the engine's own work.
 *
 * The engine reads the stores across users (activating every account,
 * loading the rule cache, reading a queue) and signs users on without a
 * password (the sessions of events and queue workers) as the system user.
 * A ZqEngineSystemUser signs the system user on when it is made and off
 * again when it ends, on every path out of the scope that holds it; end()
 * signs off earlier where the work is done before the scope ends.
 *
 * Only the dispatcher thread uses it. */
#ifndef ENGINE_SYSTEM_USER_H
#define ENGINE_SYSTEM_USER_H

#include "zq_defs.h"
#include "zq_status.h"
#include "zq_user.h"

class ZqEngineSystemUser {
public:
    ZqEngineSystemUser() : status_(ZQ_Engine_UserSystem(&handle_)) {}
    ~ZqEngineSystemUser() { end(); }
    ZqEngineSystemUser(const ZqEngineSystemUser &) = delete;
    ZqEngineSystemUser &operator=(const ZqEngineSystemUser &) = delete;

    /* ZQ_RSNoError while signed on; else why the system user could not be
     * had (ZQ_Engine_UserSystem's status: no user store, ...). */
    ZQ_RS status() const { return status_; }
    /* The engine user handle of the system user (the null handle unless
     * signed on). */
    ZQ_Res_Handle handle() const { return handle_; }

    /* Signs user on through the system user, without a password: a new
     * engine user handle, which the caller signs off. The status of the
     * system user when it is not signed on. */
    ZQ_RS signOn(const ZQ_WCHAR *user, ZQ_Res_Handle *userHandle) const
    {
        if (status_ != ZQ_RSNoError)
            return status_;
        return ZQ_Engine_UserSignOn(handle_, user, nullptr, userHandle, nullptr);
    }

    /* Signs the system user off now; later calls do nothing. */
    void end()
    {
        if (status_ != ZQ_RSNoError || ended_)
            return;
        ended_ = true;
        ZQ_Engine_UserSignOff(handle_);
    }

private:
    ZQ_Res_Handle handle_{0, 0};
    ZQ_RS status_;
    bool ended_ = false;
};

#endif
