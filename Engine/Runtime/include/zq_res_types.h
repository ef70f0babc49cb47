/* Every resource type number of the engine, in one table.
 *
 * Each engine component keeps its records in resource tables of these
 * numbers (its library start creates them with the names given here and
 * its stop destroys them). Numbers from ZQ_RES_TYPE_MODULE_FIRST on are
 * handed out to the modules at run time (ZQ_Module_ResTypeGet), so every
 * engine number stays below it. A number is never used twice: a new type
 * takes a free one, and the headers of the components include this table
 * rather than define numbers of their own. */
#ifndef ZQ_RES_TYPES_H
#define ZQ_RES_TYPES_H

#define ZQ_RES_TYPE_MODULES 2              /* "Modules", the loaded modules */
#define ZQ_RES_TYPE_ALERT 3                /* "Alert" */
#define ZQ_RES_TYPE_ALERT_HANDLER 4        /* "Alert Handler" */
#define ZQ_RES_TYPE_EVENT_INVOCATION 5     /* "Events" */
#define ZQ_RES_TYPE_EVENT_USER 6           /* "Event User" */
#define ZQ_RES_TYPE_EVENT_ACCOUNT 7        /* "Event Account" */
#define ZQ_RES_TYPE_EVENT_HANDLER 8        /* "Handlers" */
#define ZQ_RES_TYPE_TIMER 9                /* "Timer" */
#define ZQ_RES_TYPE_THREAD 10              /* "Thread" */
#define ZQ_RES_TYPE_SEMAPHORE 11           /* "Semaphore" */
#define ZQ_RES_TYPE_SIGNALS 12             /* "Signals" */
#define ZQ_RES_TYPE_MESSAGE 13             /* "Message", item messages */
#define ZQ_RES_TYPE_TABLE 15               /* "Table", open tables */
#define ZQ_RES_TYPE_ACCOUNT_TYPE 16        /* "Account Type" */
#define ZQ_RES_TYPE_ACCOUNT_SEND 17        /* "Account Send" */
#define ZQ_RES_TYPE_ACCOUNT_NOTIFY 18      /* "Account Notify" */
#define ZQ_RES_TYPE_TCP 19                 /* "Tcp", TCP sockets */
#define ZQ_RES_TYPE_COM 20                 /* "Com", open serial connections */
#define ZQ_RES_TYPE_SMS 22                 /* "SMS", open SMS channels */
#define ZQ_RES_TYPE_SMS_HANDLER 23         /* "SMS Handler", SMS providers */
#define ZQ_RES_TYPE_SESSION 24             /* "Session" */
#define ZQ_RES_TYPE_SESSION_NOTIFY 25      /* "Session Notify" */
#define ZQ_RES_TYPE_HTTP_LISTENER 26       /* "HTTP Listener" */
#define ZQ_RES_TYPE_HTTP_CONNECTION 27     /* "HTTP Connection" */
#define ZQ_RES_TYPE_COMMAND_HANDLER 28     /* "Command Handler" */
#define ZQ_RES_TYPE_COMMAND_INSTANCE 29    /* "Command Instance" */
#define ZQ_RES_TYPE_SSL 31                 /* "SSL", TLS sockets */
#define ZQ_RES_TYPE_FILE 32                /* "File", engine file handles */
#define ZQ_RES_TYPE_FILE_HANDLER 33        /* "File Handler", file store registrations */
#define ZQ_RES_TYPE_SHARED 34              /* "Shared" */
#define ZQ_RES_TYPE_USER 35                /* "User", engine user handles */
#define ZQ_RES_TYPE_USER_HANDLER 36        /* "User Handler", user store registrations */
#define ZQ_RES_TYPE_USER_NOTIFY 37         /* "User Handler", notifications of user handles */
#define ZQ_RES_TYPE_DEVICE_HANDLER 38      /* "Device Handler" */
#define ZQ_RES_TYPE_CONTACT 39             /* "Contact", engine contact handles */
#define ZQ_RES_TYPE_CONTACT_HANDLER 40     /* "Contact Handler", contact store registrations */
#define ZQ_RES_TYPE_JOURNAL_HANDLER 41     /* "Journal Handler" */
#define ZQ_RES_TYPE_QUEUE_HANDLER 42       /* "Queue Handler" */
#define ZQ_RES_TYPE_QUEUE_TIMER 43         /* "Queue Timer", one account's queue timer */
#define ZQ_RES_TYPE_QUEUE_ENTRY 44         /* "Queue Entry", one cached queue record */
#define ZQ_RES_TYPE_QUEUE_WORKER 45        /* "Queue Worker" */
#define ZQ_RES_TYPE_ACCOUNT_HANDLER 46     /* "Account Handler" */
#define ZQ_RES_TYPE_RULE_HANDLER 47        /* "Rule Handler" */
#define ZQ_RES_TYPE_RULE_CACHED_USER 48    /* "Rule Chached User", the rule cache's users */
#define ZQ_RES_TYPE_RULE_CACHED_OWNER 49   /* "Rule Chached Owner", its owners */
#define ZQ_RES_TYPE_RULE_CACHED_RULE 50    /* "Rule Cached Rule", its rules */
#define ZQ_RES_TYPE_RULE_ACCOUNT 51        /* "Rule Account", targets of one rule application */
#define ZQ_RES_TYPE_CONVERTER_TYPE 52      /* "Converter Type" */
#define ZQ_RES_TYPE_CONVERTER_INSTANCE 53  /* "Converter Instance" */
#define ZQ_RES_TYPE_CONVERTER_HANDLER 54   /* "Converter Handler" */
#define ZQ_RES_TYPE_SUSPEND 55             /* "Suspend Registration" */
#define ZQ_RES_TYPE_PROFILE_HANDLER 56     /* "Profile Handler" */
#define ZQ_RES_TYPE_MODEM_DEVICE 57        /* "Modem Device" */
#define ZQ_RES_TYPE_MODEM_USER 58          /* "Modem User" */
#define ZQ_RES_TYPE_IMPORT 59              /* "Import" */
#define ZQ_RES_TYPE_IMPORT_HANDLER 60      /* "ImportHandler" */
#define ZQ_RES_TYPE_IMPORT_XML 61          /* "Import XML" */
#define ZQ_RES_TYPE_EXPORT 62              /* "Export" */
#define ZQ_RES_TYPE_EXPORT_HANDLER 63      /* "Export Handler" */
#define ZQ_RES_TYPE_EXPORT_XML 64          /* "Export XML" */

#define ZQ_RES_TYPE_MODULE_FIRST 96 /* the first number handed out to the modules */

#endif
