/*
 * Exercises the configuration store through its public functions and real files in a temporary
 * directory, checking what calls leave in memory, in the file and with registered callbacks. The
 * fixture holds one store handle, which a test fills by creating an empty store, opening a path,
 * or opening text it has just written out. Tests then add or load keys, save with ZQ_Config_Safe,
 * and compare the file's bytes or open it again. A test that goes through several stores closes
 * the handle and sets it to null in between, because the teardown closes whatever the handle still
 * holds.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq_config.h"
#include "zq_status.h"
#include "zq_temp_dir_test.h"

namespace fs = std::filesystem;

namespace {

class ConfigTest : public ZqTempDirTest {
protected:
    ConfigTest() : ZqTempDirTest("zq_config") {}

    void TearDown() override
    {
        // A failed ASSERT leaves a test early, so the open store is closed here rather than at the
        // end of each test. SafeAndClose shows that TRUE writes the file while closing; the
        // teardown passes FALSE.
        if (cfg)
            ZQ_Config_Close(cfg, FALSE);
        ZqTempDirTest::TearDown();
    }
    /* Opens a store from a file holding text. */
    ZQ_RS OpenWith(const std::string &text)
    {
        // The name is the same on each call, so a loop over documents overwrites the previous one.
        // Opening also makes it the store's file name: a later ZQ_Config_Safe with a null name
        // writes back to in.cfg.
        WriteText(Path("in.cfg"), text);
        return ZQ_Config_Open(&cfg, Path("in.cfg").c_str(), nullptr);
    }

    ZQ_Config *cfg = nullptr;
};

struct Call {
    // A copy, so the record stays valid after the callback has returned.
    std::string name;
    int32_t type;
    // Filled for int nodes only; 0 for other types.
    int32_t integer;
};

// Appends one entry per report, in the order they arrive. The tag must point to a
// std::vector<Call> that outlives the registration.
void Record(const char *name, int32_t type, ZQ_Config_Value value, void *tag)
{
    ((std::vector<Call> *)tag)->push_back({name, type, type == ZQ_CONFIG_TYPE_INT ? value.integer : 0});
}

// The first line of a written file, with its line feed. Expected files are compared byte for byte,
// so the quotes and the space before the closing mark count.
const char kHead[] = "<?xml version='1.0' encoding='UTF-8' ?>\n";

} // namespace

TEST_F(ConfigTest, DefaultsAreCreatedOnlyUnderAnExistingParent)
{
    // A missing file is not an error: ZQ_Config_Load turns "not found" with ENOENT into success,
    // which leaves an empty, unchanged store.
    ASSERT_EQ(ZQ_Config_Open(&cfg, Path("missing.cfg").c_str(), nullptr), 0);
    EXPECT_FALSE(ZQ_Config_Changed(cfg));

    // "/a" does not exist yet, so the caller gets its default back but no node is made and the
    // store stays unchanged.
    EXPECT_EQ(ZQ_Config_Int(cfg, "/a/b", 5), 5);
    EXPECT_FALSE(ZQ_Config_GetInt(cfg, "/a/b", nullptr));
    EXPECT_FALSE(ZQ_Config_Changed(cfg));

    ZQ_Config_None(cfg, "/a");
    EXPECT_TRUE(ZQ_Config_Changed(cfg));
    // The same call now has a parent to hang the node on, so the default 5 is stored as well as
    // returned.
    EXPECT_EQ(ZQ_Config_Int(cfg, "/a/b", 5), 5);
    int32_t v = 0;
    ASSERT_TRUE(ZQ_Config_GetInt(cfg, "/a/b", &v));
    EXPECT_EQ(v, 5);
    /* The stored value wins over a later default. */
    EXPECT_EQ(ZQ_Config_Int(cfg, "/a/b", 9), 5);

    const char *def = "x";
    const char *s = ZQ_Config_String(cfg, "/a/s", def);
    // The pointers are compared on purpose: the call that creates the node hands back the caller's
    // own pointer, and the next call hands back the store's string.
    EXPECT_EQ(s, def);
    s = ZQ_Config_String(cfg, "/a/s", "y");
    EXPECT_STREQ(s, "x");
    EXPECT_NE(s, def); /* the store's own copy */

    /* Paths without a leading '/' find nothing. */
    EXPECT_EQ(ZQ_Config_Int(cfg, "a/b", 3), 3);
    EXPECT_FALSE(ZQ_Config_GetInt(cfg, "a/b", nullptr));
}

TEST_F(ConfigTest, MismatchedTypeGivesTheDefaultAndKeepsTheNode)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_None(cfg, "/a");
    ZQ_Config_SetString(cfg, "/a/s", "text");
    // Readers do not convert between types. The string node stays as it is and the caller's
    // default comes back.
    EXPECT_EQ(ZQ_Config_Int(cfg, "/a/s", 7), 7);
    EXPECT_EQ(ZQ_Config_Bool(cfg, "/a/s", 1), 1);
    // Setting with another type is ignored, so the string must survive this call.
    ZQ_Config_SetInt(cfg, "/a/s", 3);
    const char *s = nullptr;
    ASSERT_TRUE(ZQ_Config_GetString(cfg, "/a/s", &s));
    EXPECT_STREQ(s, "text");
    EXPECT_FALSE(ZQ_Config_GetInt(cfg, "/a/s", nullptr));

    // Not a type the store uses, so the check below proves that the call filled it in.
    int32_t type = -1;
    ZQ_Config_Value value{};
    ASSERT_TRUE(ZQ_Config_GetGeneric(cfg, "/a/s", &type, &value));
    EXPECT_EQ(type, ZQ_CONFIG_TYPE_STRING);
    EXPECT_STREQ(value.string, "text");
}

TEST_F(ConfigTest, CallbacksRunOnlyForRealChanges)
{
    // Opening a path that does not exist still gives the store its file name, which is why the
    // save below can pass null.
    ASSERT_EQ(ZQ_Config_Open(&cfg, Path("c.cfg").c_str(), nullptr), 0);
    ZQ_Config_None(cfg, "/a");
    ZQ_Config_SetInt(cfg, "/a/n", 4);
    // Saving clears the changed flag, so the checks below see only what the later calls do.
    ASSERT_EQ(ZQ_Config_Safe(cfg, nullptr), 0);
    ASSERT_FALSE(ZQ_Config_Changed(cfg));

    std::vector<Call> calls;
    uint32_t id = 0;
    ASSERT_EQ(ZQ_Config_RegisterCallback(cfg, "/a", Record, &calls, &id), 0);
    EXPECT_NE(id, 0u);

    // The node already holds 4: an equal value neither runs callbacks nor marks the store changed.
    ZQ_Config_SetInt(cfg, "/a/n", 4);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(ZQ_Config_Changed(cfg));

    // The callback sits on "/a", but a change reaches the callbacks of the node and of its
    // parents, so "/a/n" is reported with its own full path.
    ZQ_Config_SetInt(cfg, "/a/n", 5);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "/a/n");
    EXPECT_EQ(calls[0].type, ZQ_CONFIG_TYPE_INT);
    EXPECT_EQ(calls[0].integer, 5);
    EXPECT_TRUE(ZQ_Config_Changed(cfg));

    /* A new node reports its type with an empty value. */
    ZQ_Config_AddInt(cfg, "/a/m", 8);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "/a/m");
    // ZQ_Config_Add runs the callbacks while the node is still empty, before the 8 is put in, so
    // the report carries 0.
    EXPECT_EQ(calls[1].integer, 0);

    /* Changes outside the subtree are not reported. */
    ZQ_Config_AddInt(cfg, "/b", 1);
    EXPECT_EQ(calls.size(), 2u);

    /* SetGeneric always reports. */
    ZQ_Config_Value v{};
    v.integer = 5;
    ZQ_Config_SetGeneric(cfg, "/a/n", ZQ_CONFIG_TYPE_INT, v);
    // "/a/n" held 5 already, so the third report comes without any difference in value.
    EXPECT_EQ(calls.size(), 3u);

    ZQ_Config_DeregisterCallback(cfg, id);
    ZQ_Config_SetInt(cfg, "/a/n", 6);
    EXPECT_EQ(calls.size(), 3u);

    /* Registering on a missing node registers nothing. */
    EXPECT_EQ(ZQ_Config_RegisterCallback(cfg, "/nope", Record, &calls, &id), 0);
    // The id of the earlier registration is overwritten with 0, the mark for "nothing registered";
    // real ids are not 0, as checked above.
    EXPECT_EQ(id, 0u);
}

namespace {
// What the callback needs to remove itself. The id is known only after registering, so the object
// is built first and the registration writes into it.
struct SelfRemover {
    ZQ_Config *cfg;
    uint32_t id;
    int calls;
};
// Changes the node's list of callbacks while that list is being run, which the store has to
// tolerate.
void RemoveSelf(const char *, int32_t, ZQ_Config_Value, void *tag)
{
    SelfRemover *r = (SelfRemover *)tag;
    r->calls++;
    ZQ_Config_DeregisterCallback(r->cfg, r->id);
}
} // namespace

TEST_F(ConfigTest, CallbackMayDeregisterItself)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_AddInt(cfg, "/n", 1);
    SelfRemover r{cfg, 0, 0};
    std::vector<Call> calls;
    ASSERT_EQ(ZQ_Config_RegisterCallback(cfg, "/n", RemoveSelf, &r, &r.id), 0);
    // Registered on the root, so it runs after the list of "/n" has lost its entry and shows that
    // the walk up the parents goes on.
    ASSERT_EQ(ZQ_Config_RegisterCallback(cfg, "/", Record, &calls, nullptr), 0);
    ZQ_Config_SetInt(cfg, "/n", 2);
    ZQ_Config_SetInt(cfg, "/n", 3);
    // The first set reaches the callback, which removes itself; the second no longer finds it.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(calls.size(), 2u); /* the root's callback still hears both */
}

TEST_F(ConfigTest, WritesTheDocumentedFormat)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_None(cfg, "/engine");
    ZQ_Config_None(cfg, "/engine/http");
    ZQ_Config_Int(cfg, "/engine/http/listen_port", 8080);
    ZQ_Config_None(cfg, "/engine/dictionary");
    ZQ_Config_String(cfg, "/engine/dictionary/dictionary_file", "qvl.dic");
    std::string file = Path("qvl.cfg");
    // A created store has no file name yet, so the first save must supply one.
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);
    EXPECT_FALSE(ZQ_Config_Changed(cfg));

    // Each level is indented by three spaces and children keep the order in which they were added,
    // so http comes before dictionary. Nodes without a type carry neither a type nor a value
    // attribute.
    EXPECT_EQ(ReadText(file), std::string(kHead) +
                                  "<configuration>\n"
                                  "   <engine>\n"
                                  "      <http>\n"
                                  "         <listen_port type='int' value='8080'/>\n"
                                  "      </http>\n"
                                  "      <dictionary>\n"
                                  "         <dictionary_file type='string' value='qvl.dic'/>\n"
                                  "      </dictionary>\n"
                                  "   </engine>\n"
                                  "</configuration>\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* Only the file itself is left in the directory. */
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, WritesEveryTypeAndAnEmptyStore)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    std::string file = Path("e.cfg");
    // ZQ_Config_Safe returns early for an unchanged store, so this file exists only because a
    // newly created store counts as changed.
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);
    EXPECT_EQ(ReadText(file), std::string(kHead) + "<configuration/>\n");

    ZQ_Config_AddBool(cfg, "/b", 1);
    ZQ_Config_AddInt(cfg, "/i", -12);
    // Held as 16-bit units and written as UTF-8: U+00E9 becomes the two bytes C3 A9 and U+20AC the
    // three bytes E2 82 AC.
    ZQ_Config_AddWString(cfg, "/w", u"caf\u00e9 \u20ac");
    // Null reuses the name that the first save stored in the config.
    ASSERT_EQ(ZQ_Config_Safe(cfg, nullptr), 0);
    EXPECT_EQ(ReadText(file), std::string(kHead) +
                                  "<configuration>\n"
                                  "   <b type='bool' value='1'/>\n"
                                  "   <i type='int' value='-12'/>\n"
                                  "   <w type='wstring' value='caf\xc3\xa9 \xe2\x82\xac'/>\n"
                                  "</configuration>\n");
}

TEST_F(ConfigTest, StringsRoundTripThroughTheFile)
{
    const std::string special = "\"&'<>";
    // An XML parser turns a literal tab, line feed or carriage return in an attribute into a
    // space, so these survive only as character references.
    const std::string controls = "a\tb\nc\rd";
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_AddString(cfg, "/s", special.c_str());
    ZQ_Config_AddString(cfg, "/c", controls.c_str());
    // A hex escape runs on to the first character that is not a hex digit. The letters y and z end
    // it here; a letter from a to f would become part of the number.
    ZQ_Config_AddString(cfg, "/bad", "x\x01y\xffz");
    // U+1F389 and U+20000 each take two 16-bit units in the wide string and must come out as one
    // four-byte UTF-8 sequence, F0 9F 8E 89 for the first.
    ZQ_Config_AddWString(cfg, "/w", u"\"<\u00e9>& \U0001F389 \U00020000");
    std::string file = Path("r.cfg");
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);
    // All five special characters are written as entities, including the double quote, which
    // single-quoted values would allow as it is.
    EXPECT_NE(ReadText(file).find("value='&quot;&amp;&apos;&lt;&gt;'"), std::string::npos);
    EXPECT_NE(ReadText(file).find("&amp; \xf0\x9f\x8e\x89 \xf0\xa0\x80\x80'"), std::string::npos) << ReadText(file);
    ZQ_Config_Close(cfg, FALSE);
    // Without this the teardown would close the same store a second time if the open below failed
    // early.
    cfg = nullptr;

    ASSERT_EQ(ZQ_Config_Open(&cfg, file.c_str(), nullptr), 0);
    EXPECT_FALSE(ZQ_Config_Changed(cfg));
    const char *s = nullptr;
    ASSERT_TRUE(ZQ_Config_GetString(cfg, "/s", &s));
    EXPECT_EQ(s, special);
    ASSERT_TRUE(ZQ_Config_GetString(cfg, "/c", &s));
    EXPECT_EQ(s, controls);
    /* What XML cannot carry is written as '?', so the file stays readable. */
    ASSERT_TRUE(ZQ_Config_GetString(cfg, "/bad", &s));
    EXPECT_STREQ(s, "x?y?z");
    const ZQ_WCHAR *w = nullptr;
    ASSERT_TRUE(ZQ_Config_GetWString(cfg, "/w", &w));
    EXPECT_EQ(std::u16string(w), u"\"<\u00e9>& \U0001F389 \U00020000");
}

TEST_F(ConfigTest, ReadingRules)
{
    // Each pair is a document and the key under which its h element, value 3, must be found.
    const char *cases[][2] = {
        /* A float element and everything inside it make no keys; the
         * elements after it are placed normally. */
        {"<configuration><a><f type='float' value='1'><g type='int' value='2'/></f>"
         "<h type='int' value='3'/></a></configuration>",
         "/a/h"},
        /* Nested configuration elements add nothing to the path. */
        {"<configuration><a><configuration><h type='int' value='3'/></configuration></a></configuration>",
         "/a/h"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        ASSERT_EQ(OpenWith(c[0]), 0);
        int32_t v = 0;
        EXPECT_TRUE(ZQ_Config_GetInt(cfg, c[1], &v));
        EXPECT_EQ(v, 3);
        // With null outputs the getter only tells whether a node exists. The g element has a valid
        // type, but it lies inside the skipped f, so it may appear neither below f nor directly
        // below "/a".
        EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/a/f", nullptr, nullptr));
        EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/a/f/g", nullptr, nullptr));
        EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/a/g", nullptr, nullptr));
        ZQ_Config_Close(cfg, FALSE);
        cfg = nullptr;
    }

    // The limits of what reads as a number: blanks around it, a plus sign, and the lowest 32-bit
    // value. For the last, Decimal collects 2147483648 in 64 bits, lets it pass as INT32_MAX + 1,
    // and only then negates it.
    ASSERT_EQ(OpenWith("<configuration><a><b type='bool' value=' 1 '/><i type='int' value='-2147483648'/>"
                       "<j type='int' value=' +42\n'/><w type='wstring' value='\xc3\xa9'/></a></configuration>"),
              0);
    int32_t type = -1;
    ASSERT_TRUE(ZQ_Config_GetGeneric(cfg, "/a", &type, nullptr));
    EXPECT_EQ(type, ZQ_CONFIG_TYPE_NONE);
    uint8_t b = 0;
    ASSERT_TRUE(ZQ_Config_GetBool(cfg, "/a/b", &b));
    EXPECT_EQ(b, 1);
    int32_t v = -1;
    ASSERT_TRUE(ZQ_Config_GetInt(cfg, "/a/i", &v));
    EXPECT_EQ(v, INT32_MIN);
    ASSERT_TRUE(ZQ_Config_GetInt(cfg, "/a/j", &v));
    EXPECT_EQ(v, 42);
    const ZQ_WCHAR *w = nullptr;
    ASSERT_TRUE(ZQ_Config_GetWString(cfg, "/a/w", &w));
    EXPECT_EQ(std::u16string(w), u"\u00e9");
    // No mismatch in two cases: the type agrees and the value was readable, or there is no such
    // node.
    EXPECT_FALSE(ZQ_Config_Mismatch(cfg, "/a/b", ZQ_CONFIG_TYPE_BOOL, nullptr, 0));
    EXPECT_FALSE(ZQ_Config_Mismatch(cfg, "/missing", ZQ_CONFIG_TYPE_BOOL, nullptr, 0));
}

/* A value that does not read as its type is not turned into a number: the
 * readers get their default, the mismatch is told with the file's text,
 * and the file written back keeps what the user wrote. */
TEST_F(ConfigTest, ValuesThatDoNotReadAsTheirTypeKeepTheirText)
{
    struct Case {
        // Must be spelled exactly as the writer would put it, with single quotes, type before
        // value and entities for special characters, because the saved file is searched for this
        // very text.
        const char *element;   /* below <configuration> */
        const char *key;
        int32_t askedType;
        const char *text;      /* what the mismatch tells */
    } cases[] = {
        {"<k type='bool' value='yes'/>", "/k", ZQ_CONFIG_TYPE_BOOL, "yes"},
        {"<k type='bool' value='2'/>", "/k", ZQ_CONFIG_TYPE_BOOL, "2"},
        {"<k type='bool' value=''/>", "/k", ZQ_CONFIG_TYPE_BOOL, ""},
        {"<k type='int' value='abc'/>", "/k", ZQ_CONFIG_TYPE_INT, "abc"},
        {"<k type='int' value='1e3'/>", "/k", ZQ_CONFIG_TYPE_INT, "1e3"},
        {"<k type='int' value=' -42z'/>", "/k", ZQ_CONFIG_TYPE_INT, " -42z"},
        {"<k type='int' value='2147483648'/>", "/k", ZQ_CONFIG_TYPE_INT, "2147483648"},
        {"<k type='int' value='-'/>", "/k", ZQ_CONFIG_TYPE_INT, "-"},
        {"<k type='int'/>", "/k", ZQ_CONFIG_TYPE_INT, ""},
        {"<k value='9'/>", "/k", ZQ_CONFIG_TYPE_INT, "9"},              /* no type */
        {"<k type='string' value='yes'/>", "/k", ZQ_CONFIG_TYPE_BOOL, "yes"}, /* another type */
        {"<k type='int' value='7'/>", "/k", ZQ_CONFIG_TYPE_STRING, "7"},
        {"<k type='wstring' value='&lt;\xc3\xa9&gt;'/>", "/k", ZQ_CONFIG_TYPE_STRING, "<\xc3\xa9>"},
        {"<k/>", "/k", ZQ_CONFIG_TYPE_BOOL, ""},
    };
    // Rows fail for different reasons. The bool '2' is a number but neither 0 nor 1; 2147483648
    // passes the check in the digit loop but is too large without a minus sign; '9' has a value
    // but no type; <k/> is a sound node that simply has no type to match bool.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        std::string doc = std::string(kHead) + "<configuration>\n   " + c.element + "\n</configuration>\n";
        ASSERT_EQ(OpenWith(doc), 0);
        // Filled beforehand so that rows expecting an empty text prove that the call really wrote
        // one.
        char text[64] = "unchanged";
        EXPECT_TRUE(ZQ_Config_Mismatch(cfg, c.key, c.askedType, text, sizeof text));
        EXPECT_STREQ(text, c.text);
        /* Read as the type asked for: the default, and nothing created. */
        switch (c.askedType) {
        case ZQ_CONFIG_TYPE_BOOL:
            // Both defaults are tried because an unreadable value leaves 0 in the node: with a
            // default of 0 alone, a stored zero would look the same.
            EXPECT_EQ(ZQ_Config_Bool(cfg, c.key, 1), 1);
            EXPECT_EQ(ZQ_Config_Bool(cfg, c.key, 0), 0);
            EXPECT_FALSE(ZQ_Config_GetBool(cfg, c.key, nullptr));
            break;
        case ZQ_CONFIG_TYPE_INT:
            EXPECT_EQ(ZQ_Config_Int(cfg, c.key, 77), 77);
            EXPECT_FALSE(ZQ_Config_GetInt(cfg, c.key, nullptr));
            break;
        default:
            EXPECT_STREQ(ZQ_Config_String(cfg, c.key, "dflt"), "dflt");
            EXPECT_FALSE(ZQ_Config_GetString(cfg, c.key, nullptr));
            break;
        }
        // Neither loading an unreadable value nor asking for it marks the store as changed.
        EXPECT_FALSE(ZQ_Config_Changed(cfg));
        /* Written back (another key makes the store changed) with the
         * user's element as it stood. */
        ZQ_Config_AddInt(cfg, "/other", 1);
        ASSERT_EQ(ZQ_Config_Safe(cfg, nullptr), 0);
        std::string back = ReadText(Path("in.cfg"));
        std::string expected = c.element;
        // The indent and the line feed are part of the search, so the element must fill its line
        // with nothing added or dropped.
        EXPECT_NE(back.find("   " + expected + "\n"), std::string::npos) << back;
        ZQ_Config_Close(cfg, FALSE);
        cfg = nullptr;
    }

    /* A value set in place of the text replaces it. */
    ASSERT_EQ(OpenWith("<configuration><k type='int' value='abc'/></configuration>"), 0);
    std::vector<Call> calls;
    ASSERT_EQ(ZQ_Config_RegisterCallback(cfg, "/", Record, &calls, nullptr), 0);
    // Zero is also what an int node without a value reports, so the single callback shows that
    // replacing the text counts as a change even when the numbers agree.
    ZQ_Config_SetInt(cfg, "/k", 0);
    EXPECT_EQ(calls.size(), 1u);
    int32_t v = -1;
    EXPECT_TRUE(ZQ_Config_GetInt(cfg, "/k", &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(ZQ_Config_Mismatch(cfg, "/k", ZQ_CONFIG_TYPE_INT, nullptr, 0));
    ASSERT_EQ(ZQ_Config_Safe(cfg, nullptr), 0);
    EXPECT_NE(ReadText(Path("in.cfg")).find("<k type='int' value='0'/>"), std::string::npos);
}

TEST_F(ConfigTest, LoadingMergesIntoTheStore)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_AddInt(cfg, "/n", 1);
    ZQ_Config_AddString(cfg, "/s", "old");
    std::vector<Call> calls;
    ASSERT_EQ(ZQ_Config_RegisterCallback(cfg, "/", Record, &calls, nullptr), 0);
    // One element for each way of merging: n has the same type and a new value, s exists with
    // another type, and t is new.
    WriteText(Path("m.cfg"), "<configuration><n type='int' value='2'/><s type='int' value='5'/>"
                             "<t type='bool' value='1'/></configuration>");
    ASSERT_EQ(ZQ_Config_Load(cfg, Path("m.cfg").c_str(), nullptr), 0);
    int32_t v = 0;
    ASSERT_TRUE(ZQ_Config_GetInt(cfg, "/n", &v));
    EXPECT_EQ(v, 2);
    const char *s = nullptr;
    ASSERT_TRUE(ZQ_Config_GetString(cfg, "/s", &s)); /* another type: unchanged */
    EXPECT_STREQ(s, "old");
    uint8_t b = 0;
    ASSERT_TRUE(ZQ_Config_GetBool(cfg, "/t", &b));
    EXPECT_EQ(b, 1);
    // The new "/t" is reported once, when the node is added; its value is then filled in without a
    // second report. The ignored "/s" gives none.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "/n");
    EXPECT_EQ(calls[1].name, "/t");
}

namespace {
struct ErrorSeen {
    std::string file;
    int line = 0, column = 0;
    std::string message;
};
// A global, because the error function has no tag argument to carry a destination. Tests clear it
// before an open whose report they check.
ErrorSeen lastError;
void OnError(const char *file, int line, int column, const char *message)
{
    lastError = {file, line, column, message};
}
} // namespace

TEST_F(ConfigTest, FileFailures)
{
    /* A missing file loads nothing. */
    ASSERT_EQ(ZQ_Config_Open(&cfg, Path("none.cfg").c_str(), OnError), 0);
    ZQ_Config_Close(cfg, FALSE);
    cfg = nullptr;

    WriteText(Path("empty.cfg"), "");
    // An empty file is refused, unlike a missing one, which opens as an empty store.
    EXPECT_EQ(ZQ_Config_Open(&cfg, Path("empty.cfg").c_str(), OnError), ZQ_RSOSCallFailed);
    // A failed open leaves the handle null, so there is nothing to close before the next one.
    EXPECT_EQ(cfg, nullptr);

    WriteText(Path("bad.cfg"), "<configuration>\n  <a>\n</configuration>\n");
    lastError = {};
    EXPECT_EQ(ZQ_Config_Open(&cfg, Path("bad.cfg").c_str(), OnError), ZQ_RSSyntaxError);
    EXPECT_EQ(lastError.file, Path("bad.cfg"));
    // The fault shows only at </configuration> on the third line, which arrives while a is still
    // open.
    EXPECT_EQ(lastError.line, 3);
    EXPECT_GT(lastError.column, 0);
    EXPECT_FALSE(lastError.message.empty());

    /* A directory cannot be read as a file. */
    EXPECT_EQ(ZQ_Config_Open(&cfg, dir.c_str(), OnError), ZQ_RSOSCallFailed);
}

/* A document whose root is not <configuration> is not a configuration
 * file: it is refused rather than taken in and written back inside one. */
TEST_F(ConfigTest, AnotherRootElementIsRefused)
{
    // The second document does contain a configuration element, but only the first element seen is
    // tested as the root, so nesting one does not help.
    for (const char *doc : {"<config><engine><a type='int' value='1'/></engine></config>",
                            "<?xml version='1.0'?>\n<engine>\n  <configuration/>\n</engine>"}) {
        SCOPED_TRACE(doc);
        WriteText(Path("root.cfg"), doc);
        lastError = {};
        EXPECT_EQ(ZQ_Config_Open(&cfg, Path("root.cfg").c_str(), OnError), ZQ_RSSyntaxError);
        EXPECT_EQ(cfg, nullptr);
        EXPECT_EQ(lastError.file, Path("root.cfg"));
        EXPECT_GE(lastError.line, 1);
        // This wording is built in Loader::OnStart, so a change of the message there has to be
        // made here too.
        EXPECT_NE(lastError.message.find("not 'configuration'"), std::string::npos) << lastError.message;
        // Refusing a document must leave the user's file as it was.
        EXPECT_EQ(ReadText(Path("root.cfg")), doc);
    }
}

TEST_F(ConfigTest, FileSizeLimit)
{
    /* A document of exactly the largest size is read; one byte more is
     * refused. */
    std::string doc = "<configuration><a type='string' value='x'/></configuration>";
    // White space after the root element is legal XML, so the padding brings the size to the limit
    // without altering the content.
    std::string pad(ZQ_CONFIG_FILE_SIZE_MAX - doc.size(), ' ');
    ASSERT_EQ(OpenWith(doc + pad), 0);
    EXPECT_TRUE(ZQ_Config_GetString(cfg, "/a", nullptr));
    ZQ_Config_Close(cfg, FALSE);
    cfg = nullptr;
    EXPECT_EQ(OpenWith(doc + pad + " "), ZQ_RSBufferOverflow);

    /* The store never writes what it could not read back. */
    std::string file = Path("big.cfg");
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_AddInt(cfg, "/n", 1);
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);
    std::string before = ReadText(file);
    // The value alone is as long as the largest file, so with the markup around it the output must
    // exceed the limit.
    ZQ_Config_AddString(cfg, "/big", std::string(ZQ_CONFIG_FILE_SIZE_MAX, 'x').c_str());
    EXPECT_EQ(ZQ_Config_Safe(cfg, nullptr), ZQ_RSBufferOverflow);
    // The size is checked before the file is replaced: the earlier file stays intact, and the
    // changed flag stays set because nothing was saved.
    EXPECT_TRUE(ZQ_Config_Changed(cfg));
    EXPECT_EQ(ReadText(file), before);
}

TEST_F(ConfigTest, NodeLimit)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    /* The root is one of the nodes. */
    int added = 0;
    for (int i = 0; i < ZQ_CONFIG_NODES_MAX + 5; i++)
        added += ZQ_Config_AddInt(cfg, ("/k" + std::to_string(i)).c_str(), i) ? 1 : 0;
    // The root takes one place, so "/k0" up to "/k" followed by ZQ_CONFIG_NODES_MAX - 2 fit, and
    // the remaining six attempts are refused.
    EXPECT_EQ(added, ZQ_CONFIG_NODES_MAX - 1);
    // With no room for the node, the caller still gets its default, just as with a missing parent.
    EXPECT_EQ(ZQ_Config_Int(cfg, "/extra", 77), 77);
    EXPECT_FALSE(ZQ_Config_GetInt(cfg, "/extra", nullptr));

    /* A full store writes a file that it reads back whole. */
    std::string file = Path("full.cfg");
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);
    ZQ_Config *back = nullptr;
    ASSERT_EQ(ZQ_Config_Open(&back, file.c_str(), nullptr), 0);
    int32_t v = 0;
    EXPECT_TRUE(ZQ_Config_GetInt(back, ("/k" + std::to_string(ZQ_CONFIG_NODES_MAX - 2)).c_str(), &v));
    EXPECT_EQ(v, ZQ_CONFIG_NODES_MAX - 2);
    /* A file with more keys than a store holds is refused. */
    EXPECT_EQ(ZQ_Config_Load(back, nullptr, nullptr), 0);
    // Swapping "/k0" for "/other" keeps the store full. The earlier load found all its keys
    // present and added none; this one has to add "/k0" again and finds no place.
    ZQ_Config_Remove(back, "/k0");
    ZQ_Config_AddNone(back, "/other");
    EXPECT_EQ(ZQ_Config_Load(back, nullptr, nullptr), ZQ_RSTooMany);
    // The teardown knows only cfg, so this second store is closed by hand.
    ZQ_Config_Close(back, FALSE);
}

TEST_F(ConfigTest, RemoveKeepsTheOtherChildrenInOrder)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    ZQ_Config_AddNone(cfg, "/a");
    ZQ_Config_AddInt(cfg, "/a/x", 1);
    ZQ_Config_AddNone(cfg, "/a/x2");
    ZQ_Config_AddInt(cfg, "/a/x2/deep", 5);
    ZQ_Config_AddInt(cfg, "/a/y", 2);
    ZQ_Config_AddInt(cfg, "/a/z", 3);
    std::string file = Path("rm.cfg");
    ASSERT_EQ(ZQ_Config_Safe(cfg, file.c_str()), 0);

    ZQ_Config_Remove(cfg, "/a/x");
    // Removing a node takes its whole subtree along, so "/a/x2/deep" goes too.
    ZQ_Config_Remove(cfg, "/a/x2");
    // Removing a key that does not exist does nothing.
    ZQ_Config_Remove(cfg, "/a/none");
    EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/a/x2/deep", nullptr, nullptr));
    EXPECT_TRUE(ZQ_Config_Changed(cfg));
    ASSERT_EQ(ZQ_Config_Safe(cfg, nullptr), 0);
    EXPECT_EQ(ReadText(file), std::string(kHead) +
                                  "<configuration>\n"
                                  "   <a>\n"
                                  "      <y type='int' value='2'/>\n"
                                  "      <z type='int' value='3'/>\n"
                                  "   </a>\n"
                                  "</configuration>\n");
    /* The name is free again. */
    EXPECT_TRUE(ZQ_Config_AddInt(cfg, "/a/x", 9));

    // Removing the root empties the store but keeps the root node itself, which the tree cannot do
    // without.
    ZQ_Config_Remove(cfg, "/");
    EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/a", nullptr, nullptr));
    EXPECT_TRUE(ZQ_Config_GetGeneric(cfg, "/", nullptr, nullptr));
}

TEST_F(ConfigTest, AddRefusesTakenNamesAndMissingParents)
{
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    EXPECT_TRUE(ZQ_Config_AddInt(cfg, "/a", 1));
    EXPECT_FALSE(ZQ_Config_AddInt(cfg, "/a", 2));
    EXPECT_FALSE(ZQ_Config_AddInt(cfg, "/b/c", 2));
    // One character over the limit is refused, and the next line shows that a name of exactly the
    // limit is accepted.
    EXPECT_FALSE(ZQ_Config_AddInt(cfg, ("/" + std::string(ZQ_CONFIG_NAME_MAX + 1, 'n')).c_str(), 2));
    EXPECT_TRUE(ZQ_Config_AddInt(cfg, ("/" + std::string(ZQ_CONFIG_NAME_MAX, 'n')).c_str(), 2));
    int32_t v = 0;
    ASSERT_TRUE(ZQ_Config_GetInt(cfg, "/a", &v));
    // The refused second add must not have touched the first value.
    EXPECT_EQ(v, 1);
}

TEST_F(ConfigTest, SafeAndClose)
{
    ASSERT_EQ(ZQ_Config_Open(&cfg, Path("s.cfg").c_str(), nullptr), 0);
    /* Unchanged: nothing written, the new name not taken. */
    EXPECT_EQ(ZQ_Config_Safe(cfg, Path("other.cfg").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("other.cfg")));
    ZQ_Config_AddInt(cfg, "/n", 1);
    // Saves on closing, to the name given at opening: the save of the unchanged store above
    // returned before it looked at its file argument.
    ASSERT_EQ(ZQ_Config_Close(cfg, TRUE), 0);
    cfg = nullptr;
    EXPECT_TRUE(fs::exists(Path("s.cfg")));
    EXPECT_FALSE(fs::exists(Path("other.cfg")));

    /* No file name: the store is kept. */
    ASSERT_EQ(ZQ_Config_Create(&cfg), 0);
    // Saving fails for lack of a name, so the close gives up and the handle remains valid; the
    // calls below go on using it.
    EXPECT_EQ(ZQ_Config_Close(cfg, TRUE), ZQ_RSWrongState);
    /* A directory that does not exist. */
    EXPECT_EQ(ZQ_Config_Safe(cfg, Path("no/such.cfg").c_str()), ZQ_RSNotFound);
    // A failed write keeps the flag set, so a later save will try again instead of returning
    // early.
    EXPECT_TRUE(ZQ_Config_Changed(cfg));
}
