// The administrator's pages for moving an installation's users and their
// records between installations:
//   /admin/users          a page with the download link and an upload form;
//   /admin/users/export   every user with the contacts, accounts, rules and
//                         profiles of each, as one document (the page's
//                         link saves it);
//   /admin/users/import   a POST (from this site's own page) of the upload
//                         form (its file field "doc", and "activate"): the
//                         document is imported, records that exist already
//                         are updated, and the uploaded file is removed
//                         again. New accounts and rules come in inactive
//                         unless "activate" is ticked; the page and the
//                         answer say how to activate them so that nothing
//                         is notified twice (AFTER_IMPORT). Each record
//                         goes to the user it belongs to; one of a user
//                         who is neither here nor in the document is
//                         refused, and the answer lists it with the reason.
// The page says what the document carries and what it does not, that it
// holds account passwords in clear, and that an imported user's password
// (the administrator's among them) replaces the one stored here.
// Without a sign-on the answer is 401 (a browser then asks for the name and
// password); a signed-on user who is no administrator gets 403. The import
// changes state on POST only (any other method answers 405) and removes
// only the file this request uploaded: a name given in the query or naming
// a file stored before is refused.

var EXCHANGE_FORMAT = "Ostrel XML";

// What to do after importing with the accounts and rules inactive: the
// accounts' first fetch journals the mail still on the servers while no
// rule is active, so that nothing is notified a second time.
var AFTER_IMPORT = "Once the old installation has stopped, first activate the accounts on the Accounts page and " +
                   "wait until each mail account shows its first fetch there (its last incident): that fetch " +
                   "brings the mail still on the servers into Messages and notifies nothing, as no rule is " +
                   "active yet. Then activate the rules on the Rules page (Change, untick Inactive); they notify " +
                   "what comes from then on (mail that came in between is in Messages, not notified).";

// The bytes of the upload form around the document (its boundaries, part
// headers and the "activate" field) at most.
var FORM_AROUND_MAX = 64 * 1024;

// Why an upload of length bytes cannot be imported, with what to do; ""
// when it can be.
function tooLarge(length) {
    var limits = Importer.limits();
    var documentMax = limits.document, bodiesMax = limits.forms;
    if (length <= documentMax + FORM_AROUND_MAX && length <= bodiesMax)
        return "";
    var mib = function (n) { return (n / 1048576).toFixed(1) + " MiB"; };
    return "The upload of " + mib(length) + " is larger than " +
           (length > bodiesMax ? "the " + mib(bodiesMax) + " the service reads of one user's forms at once"
                               : "the " + mib(documentMax) + " an imported document may have") +
           ": nothing was imported. To import it, raise /engine/import/document_max_bytes and " +
           "/engine/http/form_bodies_user_max_bytes in qvl.cfg above its size, restart the service and " +
           "upload it again.";
}

function exchangePage(http, session) {
    if (Site.gate(http, session, "/admin/users", true))
        return;
    Site.page(http, session, 200, "Export and import",
              "<h2>Export</h2>" +
              "<p><a id='export' href='/admin/users/export' download='quelvane.xml'>Download everything</a></p>" +
              "<p id='moves'>The document carries every user (with their stored password, rights and comment) " +
              "with their contacts, their accounts with the accounts' settings, their rules and their profiles; " +
              "on import each comes back to its user.</p>" +
              "<p id='stays'>It does not carry: messages (the journal) and stored files such as received mail " +
              "and attachments, what is waiting to be delivered, the accounts' incidents and their " +
              "\u201cReports incidents\u201d setting, the users' languages, and the service's configuration " +
              "file.</p>" +
              "<p id='clear' class='warning'>The document holds the accounts' passwords (for mail servers and " +
              "other services) in clear: keep it where only you can read it, and delete it once it has " +
              "served.</p>" +
              "<h2>Import</h2>" +
              "<form id='import' method='post' action='/admin/users/import' enctype='multipart/form-data'>" +
              "<label>Document <input type='file' name='doc'></label><br>" +
              Site.check("Activate the imported accounts and rules", "activate", false) +
              Site.help("Left unticked, new accounts and rules come in inactive: mail still on the servers " +
                        "would otherwise be fetched again and its notifications sent a second time. " + AFTER_IMPORT) +
              "<p id='replaces' class='warning'>Users that exist here are updated from the document, and an " +
              "imported user's password replaces the one stored here: after importing, you sign on as " +
              "Administrator with the password of the installation the document comes from.</p>" +
              "<button>Import</button></form>");
}

// Calls visit with each record of a finder walk: first is the first
// record or null, after(record) finds the next one; each record is released
// once visited.
function walk(first, after, visit) {
    for (var record = first; record; ) {
        visit(record);
        var next = after(record) || null;
        record.done();
        record = next;
    }
}

// The least key above text in a key field of at most max characters.
function above(text, max) {
    text = String(text);
    if (text.length < max)
        return text + "\u0001";
    return text.slice(0, -1) + String.fromCharCode(text.charCodeAt(text.length - 1) + 1);
}

function exchangeExport(http, session) {
    if (Site.gate(http, session, "/admin/users/export", true))
        return;
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = Exporter.mime_type(EXCHANGE_FORMAT);
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    var exporter = new Exporter(EXCHANGE_FORMAT, "UTF-8");
    var names = [];
    walk(User.first(), function (user) { return user.next(); }, function (user) {
        names.push(String(user.name));
        exporter.write(user);
    });
    var write = function (record) { exporter.write(record); };
    // The empty key of each owner type: Rule.scan_type from it, with a
    // time of 0, finds the user's first rule of the type.
    var ruleTypes = [[Rule.TYPE_ADDRESS, 0, ""], [Rule.TYPE_CONTACT, ""], [Rule.TYPE_ACCOUNT, "", ""],
                     [Rule.TYPE_USER]];
    // Each user's contacts and accounts (each next one is the first at or
    // after the key just above the last one's), then rules and profiles,
    // whose next() keeps to the user.
    names.forEach(function (name) {
        walk(Contact.scan("", name), function (c) { return Contact.scan(above(c.name, 63), name); }, write);
        walk(Account.scan("", "", name),
             function (a) { return Account.scan(a.account_type, above(a.address, 127), name); }, write);
        ruleTypes.forEach(function (key) {
            walk(Rule.scan_type.apply(Rule, key.concat([0, 0, name])), function (r) { return r.next(); }, write);
        });
        walk(Profile.scan("", name), function (p) { return p.next(); }, write);
    });
    exporter.finish();
}

// report: what the import refused (HTML), or none.
function importAnswer(http, session, code, text, more, report) {
    Site.page(http, session, code, "Import", "<p id='result'" + (code === 200 ? "" : " class='error'") + ">" +
              Site.text(text) + "</p>" + (report || "") +
              (more ? "<p id='after'>" + Site.text(more) + "</p>" : "") +
              "<p><a href='/accounts'>Accounts</a> <a href='/admin/users'>Back</a></p>");
}

// The records the import refused and went on after (a user's record whose
// user is neither here nor in the document), each with its line and the
// reason; "" when it refused none.
function refusedReport(counts) {
    var count = Number(counts.refused_count || 0);
    if (!count)
        return "";
    var listed = (counts.refused || []).filter(function (r) { return r.column >= 0; });
    return "<p id='refused-count' class='error'>Refused " + count + (count === 1 ? " record" : " records") +
           (count > listed.length ? " (the first " + listed.length + " listed)" : "") + ":</p>" +
           Site.table("refused", ["Line", "Why"], listed.map(function (r) {
               return "<tr class='refused'>" + Site.cell(r.line) + Site.cell(r.text) + "</tr>";
           }), "");
}

function exchangeImport(http, session) {
    if (Site.gate(http, session, "/admin/users/import", true) || Site.postOnly(http, session))
        return;
    var multipart = /^multipart\/form-data/i.test(String(http.request.headers.content_type || ""));
    if (!multipart || String(http.request.search || "").length) {
        while (http.request.read().length) {}
        return importAnswer(http, session, 400, "The document is uploaded with the page's form.");
    }
    // A document up to the import's own bound is taken, though forms are
    // otherwise bounded at 16 MiB; a larger one is refused with the reason
    // and what to do, before a byte of it is read.
    var refusal = tooLarge(Number(http.request.headers.content_length || 0));
    if (refusal)
        return importAnswer(http, session, 413, refusal);
    var before = Site.storedFiles();
    var form = http.request.formdata("UTF-8", Importer.limits().document + FORM_AROUND_MAX);
    var name = form && form.doc !== undefined ? String(form.doc) : "";
    var file = name && !before[name] ? File.source(name) : null;
    if (!file)
        return importAnswer(http, session, 400, "No document was uploaded.");
    var counts = {};
    var failure = null;
    var activate = !!form.activate;
    try {
        var importer = new Importer(EXCHANGE_FORMAT, "UTF-8", activate, true);
        importer.write(file);
        importer.finish(counts);
    } catch (e) {
        failure = e.message;
    }
    // The document (it holds passwords in clear) is an upload read as a
    // source and never kept: it is removed right after the answer, also
    // after a failed import, and, should a full disk refuse that, as soon
    // as the disk has room again.
    file.done(File.ABANDON);
    if (failure !== null || counts.users === undefined)
        return importAnswer(http, session, 400, String(failure || "The import failed."));
    importAnswer(http, session, 200, "Imported " + counts.users + " users, " + counts.contacts + " contacts, " +
                 counts.accounts + " accounts, " + counts.rules + " rules and " + counts.profiles + " profiles.",
                 (activate ? "New accounts and rules are active as the document has them."
                           : "New accounts and rules are inactive. " + AFTER_IMPORT) +
                 " The document does not carry \u201cReports incidents\u201d: tick it again on the new accounts " +
                 "that should report." +
                 " The imported users' passwords are now theirs here, the administrator's too.",
                 refusedReport(counts));
}

new HTTPHandler("text/html", "/admin/users", exchangePage);
new HTTPHandler("", "/admin/users/export", exchangeExport);
new HTTPHandler("", "/admin/users/import", exchangeImport);
