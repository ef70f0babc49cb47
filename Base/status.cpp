/*
 * Turns a return status into English text for messages and logs. A lookup walks a constant table
 * from top to bottom and returns the literal stored with the matching code. A code that has no row
 * is formatted into one buffer shared by the whole process, so the two kinds of result differ in
 * how long they stay good.
 */
#include "zq_status.h"

#include <cstdio>

namespace {

// Pairs a code with its text. The text points to a string literal, so it lives as long as the
// program and nobody frees it.
struct StatusText {
    ZQ_RS code;
    const char *text;
};

// The order of the rows has no meaning, as the lookup compares codes instead of indexing. If a
// code stood here twice, the upper row would win. A new status needs a row here, or it is shown as
// a number.
const StatusText kTexts[] = {
    {ZQ_RSNoError, "No error"},
    {ZQ_RSOutOfMemory, "Out of memory"},
    {ZQ_RSInvalidParameter, "Invalid parameter"},
    {ZQ_RSBufferOverflow, "Buffer overflow"},
    {ZQ_RSNotFound, "Not found"},
    {ZQ_RSInvalidVersion, "Invalid version"},
    {ZQ_RSBadEntryPoint, "Bad entry point"},
    {ZQ_RSBadLibrary, "Bad library"},
    {ZQ_RSBadTimestamp, "Bad timestamp"},
    {ZQ_RSLibraryUnloadFailed, "Library unload failed"},
    {ZQ_RSInvalidHandle, "Invalid handle"},
    {ZQ_RSTooMany, "Too many"},
    {ZQ_RSMemoryCorrupt, "Memory corrupt"},
    {ZQ_RSNoModulesFound, "No modules found"},
    {ZQ_RSIndexOutOfBounds, "Index out of bounds"},
    {ZQ_RSAlreadyExists, "Already exists"},
    {ZQ_RSNoSuchType, "No such type exists"},
    {ZQ_RSInUse, "In use"},
    {ZQ_RSNotInitialized, "Not initialized"},
    {ZQ_RSOSCallFailed, "OS call failed"},
    {ZQ_RSBadSignal, "Bad signal"},
    {ZQ_RSTooManyIOs, "Too many Ios"},
    {ZQ_RSInternalInconsistency, "Internal inconsistency"},
    {ZQ_RSWrongState, "Wrong state"},
    {ZQ_RSIncomplete, "Incomplete"},
    {ZQ_RSNoSuchOperation, "No such operation"},
    {ZQ_RSDisconnected, "Disconnected"},
    {ZQ_RSNotAllowed, "Not allowed"},
    {ZQ_RSBindFailed, "Bind failed"},
    {ZQ_RSAlreadyInProgress, "Already in progress"},
    {ZQ_RSStackOverflow, "Stack overflow"},
    {ZQ_RSSyntaxError, "Syntax error"},
    {ZQ_RSBadFileDescriptor, "Bad file descriptor"},
    {ZQ_RSBadIOEvent, "Bad IO event"},
    {ZQ_RSNotLocked, "Not locked"},
    {ZQ_RSConflict, "Conflict"},
    {ZQ_RSInvalidRequest, "Invalid request"},
    {ZQ_RSInvalidCertificate, "Invalid certificate"},
    {ZQ_RSInvalidPrivateKey, "Invalid private-key"},
    {ZQ_RSSSLError, "SSL error"},
    {ZQ_RSBadThread, "Bad thread"},
    {ZQ_RSJavascriptCallFailed, "Javascript call failed"},
    {ZQ_RSJavascriptCompileFailed, "Javascript compile failed"},
    {ZQ_RSDatabaseCallFailed, "Database call failed"},
    {ZQ_RSInvalidValue, "Invalid value"},
    {ZQ_RSNotAuthorized, "Not authorized"},
    {ZQ_RSNotAuthenticated, "Not authenticated"},
    {ZQ_RSUserDeactivated, "User deactivated"},
    {ZQ_RSNoMoreData, "No more data"},
    {ZQ_RSFormatNotSupported, "Format not supported"},
    {ZQ_RSOperationPending, "Operation still pending"},
    {ZQ_RSDeviceNotReady, "Device not ready"},
    {ZQ_RSDeviceError, "Device error"},
    {ZQ_RSUnsupportedTelephoneNumber, "Unsupported telephone number"},
    {ZQ_RSInvalidAddress, "Invalid address"},
    {ZQ_RSUnsupportedAddress, "Unsupported address"},
    {ZQ_RSInvalidPDU, "Invalid PDU"},
    {ZQ_RSUnsupportedPDU, "Unsupported PDU"},
    {ZQ_RSUnexpectedResponse, "Unexpected response"},
    {ZQ_RSUnsupportedOperation, "Unsupported operation"},
    {ZQ_RSInvalidResponse, "Invalid response"},
    {ZQ_RSInvalidCharset, "Invalid charset"},
    {ZQ_RSInvalidCharacterData, "Invalid character data"},
    {ZQ_RSTimedOut, "Operation timed-out"},
    {ZQ_RSInvalidDocumentType, "Invalid document type"},
    {ZQ_RSUnsupportedFormat, "Unsupported format"},
    {ZQ_RSInvalidDate, "Invalid date"},
    {ZQ_RSAborted, "Aborted"},
    {ZQ_RSServerNotReady, "Server not ready"},
    {ZQ_RSRejected, "Rejected"},
    {ZQ_RSNotImplemented, "Not implemented"},
    {ZQ_RSNoRecipients, "No recipients"},
    {ZQ_RSWrongHandle, "Wrong handle"},
    {ZQ_RSDeviceNotAvailable, "Device not avialable"},
    {ZQ_RSModeNotSupported, "Mode not supported"},
    {ZQ_RSDataNotDisplayable, "Data not suitable for display"},
    {ZQ_RSAddressInUse, "Address is already in use"},
    {ZQ_RSInconsistentConfiguration, "Inconsistent configuration"},
    {ZQ_RSNoLineFree, "No line free"},
};

// Holds the text of the last code without a row. The longest result, for -2147483648, takes 48
// characters and the terminator, so 64 bytes are enough.
char unlistedText[64];

}  // namespace

// The result is not null and must not be freed. Text from the table stays good, but text for an
// unlisted code lasts until the next unlisted code is converted, so copy it if it has to be kept.
const char *ZQ_RS_ToString(ZQ_RS rs)
{
    for (const StatusText &s : kTexts)
        if (s.code == rs)
            return s.text;
    // Shows the number in decimal and as eight hex digits, so that negative codes can be read too:
    // an unlisted -1 would give "<Invalid return-status -1 (0xffffffff)>".
    std::snprintf(unlistedText, sizeof unlistedText, "<Invalid return-status %d (0x%.8x)>", (int)rs, (unsigned)rs);
    return unlistedText;
}
