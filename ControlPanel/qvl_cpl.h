/* The applet entry: the library qvl_cpl.cpl exports CPlApplet, which the
 * host program qvl_cpl calls as a control panel would: CPL_INIT (reads the
 * configuration ConfigFile names; 0 after a message saying why and what to
 * do when there is no installation, no configuration or none that reads),
 * CPL_GETCOUNT (1), CPL_INQUIRE (lParam2: a QVL_CplInfo to fill),
 * CPL_DBLCLK (runs the configuration sheet owned by the window), CPL_EXIT
 * (frees the configuration); 0 for anything else. */
#ifndef QVL_CPL_H
#define QVL_CPL_H

#include <stdint.h>

#define QVL_CPL_INIT 1
#define QVL_CPL_GETCOUNT 2
#define QVL_CPL_INQUIRE 3
#define QVL_CPL_SELECT 4
#define QVL_CPL_DBLCLK 5
#define QVL_CPL_STOP 6
#define QVL_CPL_EXIT 7

#define QVL_CPL_FILE "qvl_cpl.cpl"

typedef struct QVL_CplInfo {
    int32_t idIcon; /* 101 */
    int32_t idName; /* 91: "Quelvane" */
    int32_t idInfo; /* 92: "Configure the Quelvane" */
    intptr_t lData; /* 0 */
} QVL_CplInfo;

typedef struct _GtkWindow GtkWindow;
typedef long (*QVL_CplAppletFunc)(GtkWindow *window, unsigned message, intptr_t lParam1, intptr_t lParam2);

#ifdef __cplusplus
extern "C"
#endif
    __attribute__((visibility("default"))) long
    CPlApplet(GtkWindow *window, unsigned message, intptr_t lParam1, intptr_t lParam2);

#endif
