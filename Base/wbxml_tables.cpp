/* The token tables of the pushed document types: SI (WAP-167), SL
 * (WAP-168), CO (WAP-175), WML 1.0-1.3 (WAP-191), the over-the-air browser
 * settings and bookmarks and the synchronisation settings. Every table lies
 * on code page 0. */
#include "zq_wbxml.h"

namespace {

// The row macros fill the fields of ZQ_WBXML_Map by position, starting with code page 0, so a
// change to the order of that structure has to be followed in all of them.
#define E(code, name) {0, code, ZQ_WBXML_MAP_ELEMENT, name, nullptr, nullptr, nullptr}
// With a prefix the code stands for the attribute name together with the start of its value; with
// nullptr it stands for the name alone. One attribute may therefore have several rows.
#define A(code, name, prefix) {0, code, ZQ_WBXML_MAP_ATTRIBUTE, name, prefix, nullptr, nullptr}
// For an attribute whose value has a coder of its own; enc takes the place of the prefix.
#define AE(code, name, enc) {0, code, ZQ_WBXML_MAP_ATTRIBUTE, name, nullptr, enc, nullptr}
// A token for a piece of text inside an attribute value. These codes lie from 0x80 up, apart from
// the attribute starts below 0x80.
#define V(code, name) {0, code, ZQ_WBXML_MAP_VALUE, name, nullptr, nullptr, nullptr}
// ZQ_WBXML_Load is given no row count, so this row marks the end and has to stay the last of its
// table.
#define END {0, 0, ZQ_WBXML_MAP_END, nullptr, nullptr, nullptr, nullptr}

const ZQ_WBXML_Map kSi[] = {
    E(0x05, "si"), E(0x06, "indication"), E(0x07, "info"), E(0x08, "item"),
    A(0x05, "action", "signal-none"), A(0x06, "action", "signal-low"),
    A(0x07, "action", "signal-medium"), A(0x08, "action", "signal-high"),
    A(0x09, "action", "delete"), AE(0x0A, "created", ZQ_WAPPush_DateEncoder),
    A(0x0B, "href", nullptr), A(0x0C, "href", "http://"), A(0x0D, "href", "http://www."),
    A(0x0E, "href", "https://"), A(0x0F, "href", "https://www."),
    AE(0x10, "si-expires", ZQ_WAPPush_DateEncoder), A(0x11, "si-id", nullptr),
    A(0x12, "class", nullptr),
    V(0x85, ".com/"), V(0x86, ".edu/"), V(0x87, ".net/"), V(0x88, ".org/"),
    END,
};

// The codes are close to those of kSi but not the same: 0x08 is a plain href here and
// action="signal-high" there. A document coded with the wrong table would still decode, only to
// other content.
const ZQ_WBXML_Map kSl[] = {
    E(0x05, "sl"),
    A(0x05, "action", "execute-low"), A(0x06, "action", "execute-high"),
    A(0x07, "action", "cache"), A(0x08, "href", nullptr), A(0x09, "href", "http://"),
    A(0x0A, "href", "http://www."), A(0x0B, "href", "https://"),
    A(0x0C, "href", "https://www."),
    V(0x85, ".com/"), V(0x86, ".edu/"), V(0x87, ".net/"), V(0x88, ".org/"),
    END,
};

const ZQ_WBXML_Map kCo[] = {
    E(0x05, "co"), E(0x06, "invalidate-object"), E(0x07, "invalidate-service"),
    A(0x05, "uri", nullptr), A(0x06, "uri", "http://"), A(0x07, "uri", "http://www."),
    A(0x08, "uri", "https://"), A(0x09, "uri", "https://www."),
    V(0x85, ".com/"), V(0x86, ".edu/"), V(0x87, ".net/"), V(0x88, ".org/"),
    END,
};

// All four entries of kWmlTypes point to this one table, so a changed row changes each WML
// version. The rows run roughly by name and not by code, so look through the whole table before
// giving out a code. Attributes such as "mode", "method" or "emptyok" have rows for their fixed
// values only and none for the bare name. Others mix both: "type" has the bare 0x37, whole words
// such as "password", and the mere beginning "vnd.". There are no value tokens here, unlike in the
// push tables.
const ZQ_WBXML_Map kWml[] = {
    E(0x1C, "a"), E(0x22, "anchor"), E(0x23, "access"), E(0x24, "b"), E(0x25, "big"),
    E(0x26, "br"), E(0x27, "card"), E(0x28, "do"), E(0x29, "em"), E(0x2A, "fieldset"),
    E(0x2B, "go"), E(0x2C, "head"), E(0x2D, "i"), E(0x2E, "img"), E(0x2F, "input"),
    E(0x30, "meta"), E(0x31, "noop"), E(0x20, "p"), E(0x21, "postfield"), E(0x1B, "pre"),
    E(0x32, "prev"), E(0x33, "onevent"), E(0x34, "optgroup"), E(0x35, "option"),
    E(0x36, "refresh"), E(0x37, "select"), E(0x3E, "setvar"), E(0x38, "small"),
    E(0x39, "strong"), E(0x1F, "table"), E(0x1D, "td"), E(0x3B, "template"), E(0x3C, "timer"),
    E(0x1E, "tr"), E(0x3D, "u"), E(0x3F, "wml"),
    A(0x05, "accept-charset", nullptr), A(0x5E, "accesskey", nullptr), A(0x52, "align", nullptr),
    A(0x06, "align", "bottom"), A(0x07, "align", "center"), A(0x08, "align", "left"),
    A(0x09, "align", "middle"), A(0x0A, "align", "right"), A(0x0B, "align", "top"),
    A(0x0C, "alt", nullptr), A(0x64, "cache-control", "no-cache"), A(0x54, "class", nullptr),
    A(0x53, "columns", nullptr), A(0x0D, "content", nullptr),
    A(0x5C, "content", "application/vnd.wap.wmlc;charset="), A(0x0F, "domain", nullptr),
    A(0x10, "emptyok", "false"), A(0x11, "emptyok", "true"), A(0x5F, "enctype", nullptr),
    A(0x60, "enctype", "application/x-www-form-urlencoded"),
    A(0x61, "enctype", "multipart/form-data"), A(0x12, "format", nullptr),
    A(0x56, "forua", "false"), A(0x57, "forua", "true"), A(0x13, "height", nullptr),
    A(0x4A, "href", nullptr), A(0x4B, "href", "http://"), A(0x4C, "href", "https://"),
    A(0x14, "hspace", nullptr), A(0x5A, "http-equiv", nullptr),
    A(0x5B, "http-equiv", "Content-Type"), A(0x5D, "http-equiv", "Expires"),
    A(0x55, "id", nullptr), A(0x15, "ivalue", nullptr), A(0x16, "iname", nullptr),
    A(0x18, "label", nullptr), A(0x19, "localsrc", nullptr), A(0x1A, "maxlength", nullptr),
    A(0x1B, "method", "get"), A(0x1C, "method", "post"), A(0x1D, "mode", "nowrap"),
    A(0x1E, "mode", "wrap"), A(0x1F, "multiple", "false"), A(0x20, "multiple", "true"),
    A(0x21, "name", nullptr), A(0x22, "newcontext", "false"), A(0x23, "newcontext", "true"),
    A(0x25, "onenterbackward", nullptr), A(0x26, "onenterforward", nullptr),
    A(0x24, "onpick", nullptr), A(0x27, "ontimer", nullptr), A(0x28, "optional", "false"),
    A(0x29, "optional", "true"), A(0x2A, "path", nullptr), A(0x2E, "scheme", nullptr),
    A(0x2F, "sendreferer", "false"), A(0x30, "sendreferer", "true"), A(0x31, "size", nullptr),
    A(0x32, "src", nullptr), A(0x58, "src", "http://"), A(0x59, "src", "https://"),
    A(0x33, "ordered", "true"), A(0x34, "ordered", "false"), A(0x35, "tabindex", nullptr),
    A(0x36, "title", nullptr), A(0x37, "type", nullptr), A(0x38, "type", "accept"),
    A(0x39, "type", "delete"), A(0x3A, "type", "help"), A(0x3B, "type", "password"),
    A(0x3C, "type", "onpick"), A(0x3D, "type", "onenterbackward"),
    A(0x3E, "type", "onenterforward"), A(0x3F, "type", "ontimer"), A(0x45, "type", "options"),
    A(0x46, "type", "prev"), A(0x47, "type", "reset"), A(0x48, "type", "text"),
    A(0x49, "type", "vnd."), A(0x4D, "value", nullptr), A(0x4E, "vspace", nullptr),
    A(0x4F, "width", nullptr), A(0x50, "xml:lang", nullptr), A(0x62, "xml:space", "preserve"),
    A(0x63, "xml:space", "default"),
    END,
};

// The same word gets its code from the attribute it belongs to: "URL" is 0x07 as a TYPE but 0x17
// as a NAME. NAME and VALUE have a bare row, 0x10 and 0x11, for words without a code, while TYPE
// has none. Some values begin with another one, as "AUTOMATIC" (0x64) does with "AUTO" (0x6A) and
// "PROXY_TYPE" with "PROXY", so a row that matches the start of a value is not necessarily the one
// for the whole value.
const ZQ_WBXML_Map kBrowser[] = {
    E(0x05, "CHARACTERISTIC-LIST"), E(0x06, "CHARACTERISTIC"), E(0x07, "PARM"),
    A(0x06, "TYPE", "ADDRESS"), A(0x07, "TYPE", "URL"), A(0x08, "TYPE", "NAME"),
    A(0x10, "NAME", nullptr), A(0x11, "VALUE", nullptr), A(0x12, "NAME", "BEARER"),
    A(0x13, "NAME", "PROXY"), A(0x14, "NAME", "PORT"), A(0x15, "NAME", "NAME"),
    A(0x16, "NAME", "PROXY_TYPE"), A(0x17, "NAME", "URL"), A(0x18, "NAME", "PROXY_AUTHNAME"),
    A(0x19, "NAME", "PROXY_AUTHSECRET"), A(0x1A, "NAME", "SMS_SMSC_ADDRESS"),
    A(0x1B, "NAME", "USSD_SERVICE_CODE"), A(0x1C, "NAME", "GPRS_ACCESSPOINTNAME"),
    A(0x1D, "NAME", "PPP_LOGINTYPE"), A(0x1E, "NAME", "PROXY_LOGINTYPE"),
    A(0x21, "NAME", "CSD_DIALSTRING"), A(0x28, "NAME", "CSD_CALLTYPE"),
    A(0x29, "NAME", "CSD_CALLSPEED"), A(0x22, "NAME", "PPP_AUTHTYPE"),
    A(0x23, "NAME", "PPP_AUTHNAME"), A(0x24, "NAME", "PPP_AUTHSECRET"),
    A(0x45, "VALUE", "GSM/CSD"), A(0x46, "VALUE", "GSM/SMS"), A(0x47, "VALUE", "GSM/USSD"),
    A(0x48, "VALUE", "IS-136/CSD"), A(0x49, "VALUE", "GPRS"), A(0x60, "VALUE", "9200"),
    A(0x61, "VALUE", "9201"), A(0x62, "VALUE", "9202"), A(0x63, "VALUE", "9203"),
    A(0x64, "VALUE", "AUTOMATIC"), A(0x65, "VALUE", "MANUAL"), A(0x6A, "VALUE", "AUTO"),
    A(0x6B, "VALUE", "9600"), A(0x6C, "VALUE", "14400"), A(0x6D, "VALUE", "19200"),
    A(0x6E, "VALUE", "28800"), A(0x6F, "VALUE", "38400"), A(0x70, "VALUE", "PAP"),
    A(0x71, "VALUE", "CHAP"), A(0x72, "VALUE", "ANALOGUE"), A(0x73, "VALUE", "ISDN"),
    A(0x74, "VALUE", "43200"), A(0x75, "VALUE", "56000"), A(0x76, "VALUE", "MSISDN_NO"),
    A(0x77, "VALUE", "IPV4"), A(0x78, "VALUE", "MS_CHAP"), A(0x7C, "TYPE", "MMSURL"),
    A(0x7D, "TYPE", "ID"), A(0x7E, "NAME", "ISP_NAME"), A(0x7F, "TYPE", "BOOKMARK"),
    END,
};

// Elements only: these settings carry their data as element content and not in attributes. The
// root "SyncSettings" has code 0x15, in the middle of the list, since the codes follow the names
// in alphabetical order.
const ZQ_WBXML_Map kSync[] = {
    E(0x05, "Addr"), E(0x06, "AddrType"), E(0x07, "Auth"), E(0x08, "AuthLevel"),
    E(0x09, "AuthScheme"), E(0x0A, "Bearer"), E(0x0B, "ConRef"), E(0x0C, "ConType"),
    E(0x0D, "Cred"), E(0x0E, "CTType"), E(0x0F, "CTVer"), E(0x10, "HostAddr"), E(0x11, "Name"),
    E(0x12, "Port"), E(0x13, "RefID"), E(0x14, "RemoteDB"), E(0x15, "SyncSettings"),
    E(0x16, "URI"), E(0x17, "Username"), E(0x18, "Version"),
    END,
};

#undef E
#undef A
#undef AE
#undef V
#undef END

// The arguments of one ZQ_WBXML_Load call, filled by position in the lists below.
struct DocumentType {
    // Not unique by itself: the four WML versions all have the root "wml" and differ in id and
    // code.
    const char *root;
    // The public identifier of the DTD, or an empty string for the types in kOta, which have none.
    const char *id;
    // The WBXML version octet, with the major number less one in the high four bits and the minor
    // in the low four: 0x03 is version 1.3.
    uint8_t version;
    // The numeric form of the public identifier. Both kOta types have 0x01, the WBXML code for an
    // unknown identifier, so it can't tell them apart.
    uint32_t code;
    const char *mimeType;
    // Coder for text content, or nullptr where the type needs no special treatment of it.
    ZQ_WBXML_TextEncoder contentEnc;
    // Coder for attribute values of the whole type, in contrast to the AE rows, which serve a
    // single attribute.
    ZQ_WBXML_ValueEncoder valueEnc;
    // Has to end with the END row. The tables are constants that last as long as the program, so
    // the pointer stays valid after loading.
    const ZQ_WBXML_Map *map;
};

// No type here has coders of its own; the dates of SI are handled by two rows of kSi.
const DocumentType kPush[] = {
    {"si", "-//WAPFORUM//DTD SI 1.0//EN", 0x02, 0x05, "application/vnd.wap.sic", nullptr,
     nullptr, kSi},
    {"sl", "-//WAPFORUM//DTD SL 1.0//EN", 0x02, 0x06, "application/vnd.wap.slc", nullptr,
     nullptr, kSl},
    {"co", "-//WAPFORUM//DTD CO 1.0//EN", 0x02, 0x07, "application/vnd.wap.coc", nullptr,
     nullptr, kCo},
};

// The entries run from the newest version to the oldest. The variable coders belong to 1.1 and
// later; the 1.0 entry has none, so its text does not pass through WmlText.
const DocumentType kWmlTypes[] = {
    {"wml", "-//WAPFORUM//DTD WML 1.3//EN", 0x03, 0x0A, "application/vnd.wap.wmlc",
     ZQ_WML_EncContent, ZQ_WML_EncValue, kWml},
    {"wml", "-//WAPFORUM//DTD WML 1.2//EN", 0x02, 0x09, "application/vnd.wap.wmlc",
     ZQ_WML_EncContent, ZQ_WML_EncValue, kWml},
    {"wml", "-//WAPFORUM//DTD WML 1.1//EN", 0x01, 0x04, "application/vnd.wap.wmlc",
     ZQ_WML_EncContent, ZQ_WML_EncValue, kWml},
    {"wml", "-//WAPFORUM//DTD WML 1.0//EN", 0x01, 0x02, "application/vnd.wap.wmlc", nullptr,
     nullptr, kWml},
};

// Without a public identifier and with equal codes, these two are told apart by root element and
// MIME type.
const DocumentType kOta[] = {
    {"CHARACTERISTIC-LIST", "", 0x01, 0x01, "application/x-wap-prov.browser-settings", nullptr,
     nullptr, kBrowser},
    {"SyncSettings", "", 0x01, 0x01, "application/vnd.nokia.syncset+wbxml", nullptr, nullptr,
     kSync},
};

// Taking the array by reference lets the compiler deduce N, so a type added to a list is loaded
// without a count to keep in step.
template <size_t N>
ZQ_RS LoadAll(ZQ_WBXML_Codec *codec, const DocumentType (&types)[N])
{
    for (const DocumentType &t : types) {
        ZQ_RS rs = ZQ_WBXML_Load(codec, t.root, t.id, t.version, t.code, t.mimeType, t.contentEnc,
                                 t.valueEnc, t.map, 1);
        // Stops at the first failure. Types loaded before it are not taken out again, so the codec
        // may then hold a part of the list.
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

} // namespace

extern "C" {

ZQ_RS ZQ_WAPPush_Load(ZQ_WBXML_Codec *codec)
{
    return LoadAll(codec, kPush);
}

ZQ_RS ZQ_WML_Load(ZQ_WBXML_Codec *codec)
{
    return LoadAll(codec, kWmlTypes);
}

ZQ_RS ZQ_OTA_Load(ZQ_WBXML_Codec *codec)
{
    return LoadAll(codec, kOta);
}

} // extern "C"
