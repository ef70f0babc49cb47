/* Character entities of the WAP text formats (see wap_entities.h). */
#include "wap_entities.h"

#include <cstring>

namespace zq_wap {

namespace {

// Parsed as if it were the document's external DTD subset, so both names work without the document
// declaring them.
const char kEntities[] = "<!ENTITY nbsp \"&#160;\"><!ENTITY shy \"&#173;\">";

int XMLCALL ExternalEntity(XML_Parser parser, const XML_Char *context, const XML_Char *,
                           const XML_Char *, const XML_Char *)
{
    // Expat passes a null context for the DTD subset, which is the case answered below from
    // kEntities.
    if (context)
        return XML_STATUS_ERROR; /* an external general entity: never loaded */
    XML_Parser sub = XML_ExternalEntityParserCreate(parser, context, nullptr);
    if (!sub)
        return XML_STATUS_ERROR;
    XML_Status status = XML_Parse(sub, kEntities, (int)sizeof kEntities - 1, XML_TRUE);
    XML_ParserFree(sub);
    return status;
}

} // namespace

void EntitiesUse(XML_Parser parser)
{
    // Must run before parsing starts. The foreign DTD makes expat call the handler even when the
    // document names no external subset.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
    XML_UseForeignDTD(parser, XML_TRUE);
    XML_SetExternalEntityRefHandler(parser, ExternalEntity);
}

void EntityDeclared(std::set<std::string> &declared, const XML_Char *name, int isParameter)
{
    // Parameter entities have a name space of their own (%name;) and cannot satisfy an &name;
    // reference.
    if (!isParameter && name)
        declared.insert(name);
}

std::string UnknownEntityInTag(XML_Parser parser, const char *source, size_t sourceLen,
                               const std::set<std::string> &declared)
{
    // Rescans the raw octets of the current tag, because expat does not report undeclared entities
    // in attribute values through the skipped-entity handler. An empty result means nothing
    // unknown was found.
    XML_Index at = XML_GetCurrentByteIndex(parser);
    int count = XML_GetCurrentByteCount(parser);
    if (!source || at < 0 || count <= 0 || (uint64_t)at + (uint64_t)count > sourceLen)
        return std::string();
    const char *end = source + at + count;
    for (const char *p = source + at; (p = (const char *)memchr(p, '&', (size_t)(end - p))) != nullptr;) {
        const char *name = ++p;
        while (p < end && *p != ';')
            ++p;
        if (p == end)
            break;
        std::string n(name, (size_t)(p - name));
        static const char *const kXml[] = {"amp", "lt", "gt", "quot", "apos"};
        // Character references such as &#160; need no declaration.
        bool known = n.empty() || n[0] == '#' || declared.count(n) > 0;
        for (const char *x : kXml)
            known = known || n == x;
        if (!known)
            return n;
    }
    return std::string();
}

} // namespace zq_wap
