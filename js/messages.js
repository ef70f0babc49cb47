// The messages page "/messages": the signed-on user's journal, newest
// first, a page of entries at a time ("?before=<secs>.<microsecs>" shows the
// entries older than that one). "/messages/entry?secs=..&microsecs=.." opens
// one entry: who sent it, through which account, its subject, and its
// stored file with the file's parts, each a link to the engine's own file
// serving ("/personal/<file>?part=<label>"). A POST
// of op=delete to the entry deletes it (from this site's own page only).

var PAGE_ENTRIES = 20;

function entryLink(entry) {
    return "/messages/entry?secs=" + entry.secs + "&microsecs=" + entry.microsecs;
}

// The journal keeps the newest entry first: a page starts at the newest
// entry, or at the first one older than the "before" key.
function journalPage(http, session, before, message, failed) {
    var m = /^(\d{1,10})\.(\d{1,6})$/.exec(String(before || ""));
    var entry = m ? Journal.scan(Number(m[1]), Number(m[2])) : Journal.first();
    if (m && entry && entry.secs === Number(m[1]) && entry.microsecs === Number(m[2])) {
        var after = entry.next();
        entry.done();
        entry = after;
    }
    var rows = [], older = "", lastKey = "";
    while (entry) {
        if (rows.length === PAGE_ENTRIES) {
            older = "<p><a id='older' href='/messages?before=" + lastKey + "'>Older messages</a></p>";
            entry.done();
            break;
        }
        rows.push("<tr class='entry'><td><a href='" + Site.text(entryLink(entry)) + "'>" + Site.text(entry.time) +
                  "</a></td>" + Site.cell(entry.originator_name || entry.originator) + Site.cell(entry.subject) +
                  Site.cell(entry.account_type) + Site.cell(entry.address) + "</tr>");
        lastKey = entry.secs + "." + entry.microsecs;
        var next = entry.next();
        entry.done();
        entry = next;
    }
    Site.page(http, session, 200, "Messages",
              Site.notice(message, failed) +
              (m ? "<p><a href='/messages'>Newest messages</a></p>" : "") +
              (rows.length ? "<table id='journal'><tr><th>Received</th><th>From</th><th>Subject</th>" +
                             "<th>Account</th><th>Address</th></tr>" + rows.join("") + "</table>"
                           : "<p id='no-journal'>No messages.</p>") + older);
}

function messages(http, session) {
    if (Site.gate(http, session, "/messages"))
        return;
    journalPage(http, session, Site.form(http).before, "", false);
}

function fileLinks(name) {
    var file = File.find(name);
    if (!file)
        return "<p>The stored file is gone.</p>";
    var href = "/personal/" + url_encode(name);
    var out = ["<h2>Stored file</h2><p><a id='file' href='", Site.text(href), "'>", Site.text(name), "</a> (",
               Site.text(file.mime_type), ", ", file.size, " bytes)</p>"];
    if (file.has_parts) {
        out.push("<table id='parts'><tr><th>Part</th><th>Type</th><th>Name</th></tr>");
        for (var part = file.part_first(); part; ) {
            var label = String(part.part);
            out.push("<tr class='part'><td><a href='", Site.text(href + "?part=" + url_encode(label)), "'>",
                     Site.text(label), "</a></td>", Site.cell(part.mime_type),
                     Site.cell(part.file_name || part.subject || ""), "</tr>");
            part = part.next();
        }
        out.push("</table>");
    }
    file.done();
    return out.join("");
}

function entryPage(http, session) {
    var f = Site.form(http);
    var m1 = /^\d{1,10}$/.exec(String(f.secs || "")), m2 = /^\d{1,6}$/.exec(String(f.microsecs || ""));
    var entry = m1 && m2 ? Journal.find(Number(f.secs), Number(f.microsecs)) : null;
    if (!entry)
        return Site.page(http, session, 404, "Message", "<p id='message' class='error'>No such message.</p>" +
                         "<p><a href='/messages'>Messages</a></p>");
    var key = {secs: entry.secs, microsecs: entry.microsecs};
    if (http.request.method === "POST") {
        if (f.op !== "delete") {
            entry.done();
            return Site.page(http, session, 400, "Message", Site.notice("Not done: unknown operation", true));
        }
        entry.done(Journal.DELETE);
        return journalPage(http, session, "", "Message deleted.", false);
    }
    var body = ["<table id='entry'>",
                "<tr><th>Received</th>", Site.cell(entry.time), "</tr>",
                "<tr><th>From</th>", Site.cell((entry.originator_name ? entry.originator_name + " " : "") +
                                               (entry.originator ? "<" + entry.originator + ">" : "")), "</tr>",
                "<tr><th>Subject</th>", Site.cell(entry.subject), "</tr>",
                "<tr><th>Account</th>", Site.cell((entry.account_type || "") + " " + (entry.address || "")), "</tr>",
                "</table>"];
    var info = entry.info, items = [];
    for (var i = 0; info && i < info.count; i++) {
        var item = info.get(i);
        if (item && item.value !== undefined && item.value !== null && String(item.value).length)
            items.push("<tr>" + Site.cell(item.identifier) + Site.cell(item.value) + "</tr>");
    }
    if (items.length)
        body.push("<h2>Details</h2><table id='items'>", items.join(""), "</table>");
    if (entry.file)
        body.push(fileLinks(String(entry.file)));
    entry.done();
    body.push("<p>", Site.button("/messages/entry", {op: "delete", secs: key.secs, microsecs: key.microsecs},
                                 "Delete this message", "delete"), "</p>");
    Site.page(http, session, 200, "Message", body.join(""));
}

function messageEntry(http, session) {
    if (Site.gate(http, session, "/messages/entry"))
        return;
    entryPage(http, session);
}

new HTTPHandler("", "/messages", messages);
new HTTPHandler("", "/messages/entry", messageEntry);
