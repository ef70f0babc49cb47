/* Character entities of the WAP text formats (WML, SI and the formats that
 * take their character rules, the EMS markup among them) for an expat
 * parser: nbsp and shy, which the WML DTDs declare, are resolved in text
 * and in attribute values, together with XML's own five and the entities
 * of the document's internal subset. A reference to any other entity is
 * found and named, never dropped: expat reports one in text through the
 * skipped-entity handler, and drops one in an attribute value without a
 * word, so start tags are searched as they were written. External
 * entities are never loaded. */
#ifndef ZQ_WAP_ENTITIES_H
#define ZQ_WAP_ENTITIES_H

#include <expat.h>

#include <set>
#include <string>

namespace zq_wap {

/* Prepares the parser before it runs: the entities are handed to it as the
 * document's external DTD subset (also when the document names none), and
 * an external general entity fails the parse. The caller sets the entity
 * declaration handler (EntityDeclared) and a skipped-entity handler (a
 * reference in text to an undeclared entity). */
void EntitiesUse(XML_Parser parser);

/* Records a general entity the document declares (for the entity
 * declaration handler). */
void EntityDeclared(std::set<std::string> &declared, const XML_Char *name, int isParameter);

/* The name of the first entity that the start tag being reported (in
 * source, sourceLen bytes, the whole document given to the parser in one
 * piece) refers to and nobody declared; empty when there is none. */
std::string UnknownEntityInTag(XML_Parser parser, const char *source, size_t sourceLen,
                               const std::set<std::string> &declared);

} // namespace zq_wap

#endif
