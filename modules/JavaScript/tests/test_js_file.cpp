/* The File and FilePart classes over the in-memory file store: creating
 * and writing a file, reading it in pieces, the property limits, who may
 * reach whose files, walking, and the parts of a stored message with
 * match(). */
#include "file_store_helpers.h"
#include "js_engine.h"
#include "zq_file.h"

namespace {

using namespace js_test;

// Fixture with an administrator and two ordinary users, so that each file test can run one script
// under different sessions and compare what each may reach.
class JsFile : public JsEval {
protected:
    void SetUp() override
    {
        JsEval::SetUp();
        configure("<users><admin_password type='wstring' value='secret'/></users>");
    }
    // Must run after the scripts are named with eval() and before value() or storeMail(), which
    // need the sessions and alice's handle it fills in.
    void startFiles()
    {
        startWith();
        signOnUsers(&admin, &alice, &bob);
        asAdmin = sessionOf(u"Administrator", u"secret");
        asAlice = sessionOf(u"alice", u"a");
        asBob = sessionOf(u"bob", u"b");
    }
    /* Stores a message of alice with one part record per MIME part. */
    void storeMail(const char *key)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        // The file is made in alice's name, so only scripts run as alice find it without naming an
        // owner.
        ASSERT_EQ(ZQ_Engine_FileFind(alice, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        // The content type is set through the entry pointer while the handle is still held, ahead
        // of the commit.
        snprintf(info->mimeType, sizeof info->mimeType, "message/rfc822");
        const std::string &mail = file_test::sampleMail();
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(mail.size()), mail.data()), ZQ_RSNoError);
        // The parts are added before the release, so message and part records are committed
        // together. A failed ASSERT here leaves only this helper; the calling test goes on.
        for (const file_test::Part &p : file_test::parseParts(mail))
            ASSERT_EQ(ZQ_Engine_FilePartAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    ZQ_Res_Handle admin{}, alice{}, bob{}, asAdmin{}, asAlice{}, asBob{};
};

TEST_F(JsFile, CreateWriteAndRead)
{
    // Array(1996).join('x') makes 1995 characters, one fewer than the array's length; with the 6
    // of "hello " the file has 2001 bytes.
    const std::string create = eval(
        "(function () { var f = File.create('note.txt'); f.mime_type = 'text/plain';"
        " f.write('hello '); f.write(new Array(1996).join('x')); return f.done(File.COMMIT); })()");
    // One read gives at most 1024 bytes, and a length of 0 or below asks for that maximum. After 2
    // and 10 bytes, read(0) gives 1024 and read(-5) the remaining 965; at the end each further
    // read gives an empty string, not an error.
    const std::string reads = eval(
        "(function () { var f = File.find('note.txt'); var r = [f.size, f.mime_type, f.read(2), f.read(10).length,"
        " f.read(0).length, f.read(-5).length, f.read(5000).length, f.read().length, String(f.read(3))];"
        " f.done(); return r.join(); })()");
    // After done() the object is detached: its properties and read() give undefined and do not
    // throw.
    const std::string detached = eval(
        "(function () { var f = File.find('note.txt'); f.done(); return [String(f.size), String(f.read()),"
        " String(f.file)].join(); })()");
    const std::string writeFound = eval("File.find('note.txt').write('more')");
    // join() gives one character fewer than the array's length, so the charset is tried with 41
    // and then 40 characters and the content type with 256 and then 255. A refused text leaves the
    // old value, hence length 10, that of "text/plain". The comment of 127 characters is refused
    // too and stays undefined.
    const std::string limits = eval(
        "(function () { var f = File.find('note.txt'); f.charset = new Array(42).join('C'); var a = String(f.charset);"
        " f.charset = new Array(41).join('C'); f.mime_type = new Array(257).join('m'); var b = f.mime_type.length;"
        " f.mime_type = new Array(256).join('m'); f.comment = new Array(128).join('c'); return a + ',' + f.charset"
        " + ',' + b + ',' + f.mime_type.length + ',' + String(f.comment); })()");
    const std::string notSignedOn = eval("File.first()");
    startFiles();
    EXPECT_EQ(value(create, asAlice), "true");
    /* 2001 bytes: 2 + 10 + 1024 + 965, then the end. */
    EXPECT_EQ(value(reads, asAlice), "2001,text/plain,he,10,1024,965,0,0,");
    EXPECT_EQ(value(detached, asAlice), "undefined,undefined,undefined");
    EXPECT_EQ(value(writeFound, asAlice), "<failed>") << "only a new file takes writes";
    /* A character set of up to 40 characters, a content type of up to
     * 255; longer ones are ignored. */
    EXPECT_EQ(value(limits, asAlice), "undefined," + std::string(40, 'C') + ",10,255,undefined");
    EXPECT_EQ(value(notSignedOn, sessionOf()), "null");
}

TEST_F(JsFile, EachUserReachesTheirOwnFiles)
{
    // For an existing name create() gives null, so calling done() on it throws; that is how the
    // second run as alice comes out as "<failed>".
    const std::string make = eval("File.create('mine.txt').done(File.COMMIT)");
    const std::string own = eval("String(File.find('mine.txt'))");
    const std::string named = eval("(function () { var f = File.find('mine.txt', 'alice'); return f ? f.user : f; })()");
    // next() gives a false value after the last file, which ends the loop.
    const std::string walk = eval(
        "(function () { var n = []; for (var f = File.first(); f; f = f.next()) n.push(f.file); return n.join(); })()");
    startFiles();
    EXPECT_EQ(value(make, asAlice), "true");
    EXPECT_EQ(value(make, asAlice), "<failed>") << "it exists: create gives null";
    // bob must not have made his own mine.txt yet, or this would find it; his make call therefore
    // comes later.
    EXPECT_EQ(value(own, asBob), "null");
    EXPECT_EQ(value(named, asBob), "null") << "another user's name is for administrators";
    EXPECT_EQ(value(named, asAlice), "alice");
    EXPECT_EQ(value(named, asAdmin), "alice");
    ASSERT_EQ(value(make, asBob), "true");
    // alice has a file of this name as well, yet it appears once: the walk covers the user's own
    // files only.
    EXPECT_EQ(value(walk, asBob), "mine.txt");
}

TEST_F(JsFile, PartsOfAStoredMessage)
{
    const std::string walk = eval(
        "(function () { var f = File.find('mail'); var n = [];"
        " for (var p = f.part_first(); p; p = p.next()) n.push(p.part); return n.join(' '); })()");
    // PART is a global variable of the script, put in front of the body below, because the label
    // is known only after the message has been parsed.
    const std::string attachment = eval(
        "(function () { var f = File.find('mail'); var p = f.part_find(PART);"
        " return [p.mime_type, p.file_name, String(p.subject), p.id, p.file_object === f, p.user, p.file].join(); })()");
    // A part that is not there gives undefined, whereas File.find() gives null for a missing file.
    const std::string missing = eval("String(File.find('mail').part_find('9.9'))");
    const std::string match = eval("[File.find('mail').match('text/html'), File.find('mail').match('text/plain'),"
                                   " String(File.find('mail').match('image/png'))].join()");
    // Finishing the file detaches the part objects taken from it as well, so neither a property
    // nor next() works any longer.
    const std::string afterDone = eval(
        "(function () { var f = File.find('mail'); var p = f.part_first(); f.done();"
        " return String(p.part) + String(p.next()); })()");
    /* The labels as the MIME library reads the message. */
    std::string labels, attachmentLabel;
    // The expected labels come from the same message and the same parser that storeMail() uses, so
    // they follow if the sample message changes.
    for (const file_test::Part &p : file_test::parseParts(file_test::sampleMail())) {
        labels += (labels.empty() ? "" : " ") + p.label;
        if (std::string(p.entry.mimeType) == "application/octet-stream")
            attachmentLabel = p.label;
    }
    ASSERT_FALSE(attachmentLabel.empty());
    // Has to happen before startFiles(), which starts the engine with the scripts as they stand.
    body = "var PART = '" + attachmentLabel + "';\n" + body;
    startFiles();
    storeMail("mail");
    EXPECT_EQ(value(walk, asAlice), labels);
    EXPECT_EQ(value(attachment, asAlice), "application/octet-stream,data.bin,undefined,part@example.org,true,alice,mail");
    EXPECT_EQ(value(missing, asAlice), "undefined");
    EXPECT_EQ(value(match, asAlice), "text/html,text/plain,undefined");
    EXPECT_EQ(value(afterDone, asAlice), "undefinedundefined");
}

}  // namespace
