/* The engine-internal side of zq_alert.h: what the engine's own components
 * share and modules never see. */
#ifndef ALERT_INTERNAL_H
#define ALERT_INTERNAL_H

#include "zq_alert.h"

ZQ_BEGIN_C

/* The template table: the filled rows end at the first row with id 0. */
extern ZQ_Engine_AlertLabel alertLabels[ZQ_ENGINE_ALERT_LABELS_MAX];

/* A built-in format of an earlier build, as the format files that build
 * wrote still hold it. A file's row that reads exactly so was never chosen
 * by anyone: it stands for today's built-in format, so that a parameter
 * added since reaches the log. The list ends with id 0. */
typedef struct ZQ_Engine_AlertFormerFormat {
    uint32_t id;
    const char *format;
} ZQ_Engine_AlertFormerFormat;
extern const ZQ_Engine_AlertFormerFormat alertFormerFormats[];

ZQ_RS _ZQ_Engine_AlertLibStart(const char *configFile);
ZQ_RS _ZQ_Engine_AlertLibStop(void);

/* While the engine's components start (on), alerts raised before the alert
 * component has started are kept and raised when it has; off (the start
 * failed before) drops what was kept. */
void _ZQ_Engine_AlertHold(ZQ_BOOL on);

/* The route of the engine core's alerts (texts as parameters); before the
 * alert component has started they are kept (see _ZQ_Engine_AlertHold) or
 * go to the trace. */
void _ZQ_Engine_AlertCoreRaise(const char *module, uint32_t id, int32_t level, int paramCount,
                               const char *const *params, const char *file, int line);

/* The journal's side of an incident: type is 0x08000000 plus the id's low
 * 24 bits, subject at most 255 units. Until a journal registers, incidents
 * are only traced. */
typedef ZQ_RS (*ZQ_Engine_IncidentFileFunc)(const ZQ_WCHAR *user, const char *accountType, const char *address,
                                            uint32_t type, int32_t level, const ZQ_Time *tim,
                                            const ZQ_WCHAR *subject);
void _ZQ_Engine_IncidentFileSet(ZQ_Engine_IncidentFileFunc func);

ZQ_END_C

#endif
