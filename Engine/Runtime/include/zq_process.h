/* The engine's life cycle and its dispatcher: the entry points of the host
 * program and the task ring through which deferred work and completions
 * reach the dispatcher thread. */
#ifndef ZQ_PROCESS_H
#define ZQ_PROCESS_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Slots of the task ring; one always stays free, so 1023 tasks wait at most. */
#define ZQ_ENGINE_DEF_MAX_TASKS 1024
/* Most bytes of task data a slot copies for its caller. */
#define ZQ_ENGINE_TASK_DATA_MAX 16

typedef void (*ZQ_Engine_TaskFunction)(void *taskData);
typedef void (*ZQ_Engine_OpCompletion)(void *tag, ZQ_RS rs);
typedef void (*ZQ_Engine_IOCompletion)(void *tag, ZQ_RS rs, uint32_t bytes);

/* A slot's own copy of small task data. The completion records hold a
 * routine pointer and a tag, so on 64-bit the union is wider than the 16
 * bytes a caller may copy. */
typedef union ZQ_Engine_ProcessTaskData {
    struct {
        ZQ_Engine_OpCompletion routine;
        void *tag;
        ZQ_RS rs;
    } op;
    struct {
        ZQ_Engine_IOCompletion routine;
        void *tag;
        uint32_t bytes;
        ZQ_RS rs;
    } io;
    unsigned char opague[ZQ_ENGINE_TASK_DATA_MAX];
} ZQ_Engine_ProcessTaskData;

typedef struct ZQ_Engine_ProcessTask {
    ZQ_Engine_TaskFunction function;
    void *taskDataPtr;
    ZQ_Engine_ProcessTaskData data;
} ZQ_Engine_ProcessTask;

/* Starts every component (configFile NULL: "qvl.cfg"), prepares the
 * modules and queues their start-up. */
ZQ_API ZQ_RS ZQ_Engine_PreProcess(const char *configFile);
/* Runs the dispatcher loop on the calling thread until
 * ZQ_Engine_ProcessFinish; ZQ_RSNotInitialized before the start. When a
 * module the engine cannot run without (the table back-end) fails to start,
 * whatever had started is shut down and the loop returns that module's
 * status (ZQ_Engine_ProcessStartFailure tells why). */
ZQ_API ZQ_RS ZQ_Engine_Process(void);
/* The status of the failed start of the run (0 when the start did not
 * fail) and, when reason is given, its text (valid until the next
 * ZQ_Engine_PreProcess). */
ZQ_API ZQ_RS ZQ_Engine_ProcessStartFailure(const char **reason);
/* Unloads the modules and stops every component. */
ZQ_API ZQ_RS ZQ_Engine_PostProcess(void);
/* Asks for an orderly shut-down; any thread. A second request changes
 * nothing; one made while the modules are still starting and connecting is
 * carried out when they have finished. */
ZQ_API void ZQ_Engine_ProcessShutdown(void);
/* Ends the dispatcher loop after the running task. */
ZQ_API ZQ_RS ZQ_Engine_ProcessFinish(void);

/* Queues function(data) (dispatcher only). taskDataSize 0 passes taskData
 * as it is; 1 to 16 copies the bytes into the slot and passes the copy.
 * ZQ_RSBufferOverflow above 16 bytes, ZQ_RSTooMany when the ring is full;
 * either way nothing is queued. */
ZQ_API ZQ_RS ZQ_Engine_ProcessQueueTask(ZQ_Engine_TaskFunction function, const void *taskData,
                                        uint32_t taskDataSize);
/* Queues function(tag, rs) as a task of its own. A completion is never
 * refused: one that finds the ring full waits in an overflow list that the
 * loop moves into the ring first. */
ZQ_API ZQ_RS ZQ_Engine_ProcessQueueOpCompletion(ZQ_Engine_OpCompletion function, void *tag, ZQ_RS rs);
/* Queues function(tag, rs, bytes) likewise. */
ZQ_API ZQ_RS ZQ_Engine_ProcessQueueIOCompletion(ZQ_Engine_IOCompletion function, void *tag, ZQ_RS rs,
                                                uint32_t bytes);

ZQ_END_C

#endif
