/* The forms of a page as a browser submits them: each form of an action
 * with the fields it would send as they stand (text and hidden inputs with
 * their values, ticked boxes, each select's chosen option, else its
 * first), so that a test finds a form by what it does and sends it the way
 * a user who presses its button would. The pages' own markup only: quoted
 * attributes, no nested forms. */
#ifndef PAGE_FORMS_H
#define PAGE_FORMS_H

#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace page_forms {

using Fields = std::vector<std::pair<std::string, std::string>>;

/* Text of an attribute value with the escapes the pages write undone. */
inline std::string unescaped(std::string s)
{
    static const std::pair<const char *, const char *> kEntities[] = {
        {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""}, {"&#x22;", "\""},
        {"&#x27;", "'"},   {"&#39;", "'"},    {"&amp;", "&"}};
    for (const auto &e : kEntities)
        for (size_t at; (at = s.find(e.first)) != std::string::npos;)
            s.replace(at, strlen(e.first), e.second);
    return s;
}

inline std::string attribute(const std::string &tag, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(tag, m, std::regex("\\s" + name + "=(['\"])([^'\"]*)\\1")))
        return "";
    return unescaped(m[2].str());
}

inline bool has(const std::string &tag, const std::string &flag)
{
    return std::regex_search(tag, std::regex("\\s" + flag + "(\\s|>|$)"));
}

/* The fields of one form's inner markup. */
inline Fields fieldsOf(const std::string &form)
{
    Fields out;
    static const std::regex control("<input\\b[^>]*>|<select\\b[^>]*>[\\s\\S]*?</select>|<textarea\\b[^>]*>[^<]*"
                                    "</textarea>");
    for (std::sregex_iterator i(form.begin(), form.end(), control), end; i != end; ++i) {
        const std::string c = i->str();
        const std::string open = c.substr(0, c.find('>') + 1);
        const std::string name = attribute(open, "name");
        if (name.empty())
            continue;
        if (c.rfind("<input", 0) == 0) {
            const std::string type = attribute(open, "type");
            if (type == "checkbox" || type == "radio") {
                if (has(open, "checked"))
                    out.push_back({name, attribute(open, "value").empty() ? "on" : attribute(open, "value")});
            } else if (type != "file" && type != "submit") {
                out.push_back({name, attribute(open, "value")});
            }
        } else if (c.rfind("<select", 0) == 0) {
            static const std::regex option("<option\\b[^>]*>");
            std::string first, chosen;
            bool any = false, picked = false;
            for (std::sregex_iterator o(c.begin(), c.end(), option); o != end; ++o) {
                const std::string v = attribute(o->str(), "value");
                if (!any)
                    first = v, any = true;
                if (!picked && has(o->str(), "selected"))
                    chosen = v, picked = true;
            }
            if (any)
                out.push_back({name, picked ? chosen : first});
        } else {
            /* A line break right after the start tag is not part of the
             * text (as a browser reads it). */
            std::string text = c.substr(c.find('>') + 1, c.rfind("</textarea>") - c.find('>') - 1);
            if (text.rfind("\r\n", 0) == 0)
                text.erase(0, 2);
            else if (!text.empty() && (text[0] == '\n' || text[0] == '\r'))
                text.erase(0, 1);
            out.push_back({name, unescaped(text)});
        }
    }
    return out;
}

/* Every form of the page whose action is the path, in page order: its
 * opening tag and its fields. */
struct Form {
    std::string tag;
    Fields fields;
    std::string value(const std::string &name) const
    {
        for (const auto &f : fields)
            if (f.first == name)
                return f.second;
        return "";
    }
    bool holds(const std::string &name, const std::string &v) const
    {
        for (const auto &f : fields)
            if (f.first == name && f.second == v)
                return true;
        return false;
    }
};

inline std::vector<Form> formsOf(const std::string &page, const std::string &action)
{
    std::vector<Form> out;
    static const std::regex form("<form\\b[^>]*>[\\s\\S]*?</form>");
    for (std::sregex_iterator i(page.begin(), page.end(), form), end; i != end; ++i) {
        const std::string f = i->str();
        const std::string tag = f.substr(0, f.find('>') + 1);
        if (attribute(tag, "action") == action)
            out.push_back({tag, fieldsOf(f.substr(tag.size()))});
    }
    return out;
}

/* The fields as a URL-encoded body. */
inline std::string encoded(const Fields &fields)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto &f : fields) {
        if (!out.empty())
            out += '&';
        for (const std::string *s : {&f.first, &f.second}) {
            if (s == &f.second)
                out += '=';
            for (unsigned char c : *s)
                out += isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'
                           ? std::string(1, static_cast<char>(c))
                           : std::string{'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

/* The fields with one set (replaced, or added) or, with an empty value
 * and drop, taken out (a box unticked). */
inline Fields with(Fields fields, const std::string &name, const std::string &value, bool drop = false)
{
    for (auto it = fields.begin(); it != fields.end();) {
        if (it->first == name)
            it = fields.erase(it);
        else
            ++it;
    }
    if (!drop)
        fields.push_back({name, value});
    return fields;
}

/* The fields of the page's form for the action that holds op, with the
 * settings put in, into *out; false when the page has no such form. */
inline bool filled(const std::string &page, const std::string &action, const std::string &op, const Fields &settings,
                   Fields *out)
{
    for (const Form &f : formsOf(page, action))
        if (f.holds("op", op)) {
            *out = f.fields;
            for (const auto &s : settings)
                *out = with(*out, s.first, s.second);
            return true;
        }
    return false;
}

}  // namespace page_forms

#endif
