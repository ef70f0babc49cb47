// The messages page "/messages": the signed-on user's journal, newest
// first, a page of entries at a time ("?before=<secs>.<microsecs>" shows the
// entries older than that one). "/messages/entry?secs=..&microsecs=.." opens
// one entry: when it was received (the time its file was stored) and the
// date it carries (the list shows that date: a mail's Date field, else
// when the message came), each with its zone, who sent it and to whom, through which account, its
// subject, the text of its plain text parts (escaped, never markup), and
// its other parts as links to the engine's own file serving
// ("/personal/<file>?part=<label>"): HTML versions (opened on their own,
// behind the engine's policy for stored files, never inline) and
// attachments by their file names. A POST of op=delete to the entry
// deletes it once confirmed (from this site's own page only).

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
        rows.push("<tr class='entry'><td><a href='" + Site.text(entryLink(entry)) + "'>" +
                  Site.text(Times.local(entry.secs)) +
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
              Site.table("journal", ["Date", "From", "Subject", "Account", "Address"], rows, "No messages yet.") +
              older);
}

function messages(http, session) {
    if (Site.gate(http, session, "/messages"))
        return;
    journalPage(http, session, Site.form(http).before, "", false);
}

var MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
              "November", "December"];

// When the stored file was made, from its disk name (which ends in the
// UTC time "YYYYMMDD_HHMMSS_NNNN", then the start's token "_xxxxxxxx" in
// names made since the token came); "" when it does not say.
function storedTime(file) {
    var m = /(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})_\d{4}(?:_[0-9a-f]{8})?$/.exec(String(file.real_name || ""));
    if (!m || Number(m[2]) < 1 || Number(m[2]) > 12)
        return "";
    return MONTHS[Number(m[2]) - 1] + " " + m[3] + ", " + m[1] + " " + m[4] + ":" + m[5] + ":" + m[6] + " UTC";
}

// A link to the engine's serving of a stored file (or one of its parts).
// The key goes in one path segment, each "/" in it encoded too, so that
// no browser takes a ".." in an account's address for a step up.
function fileHref(name, label) {
    return "/personal/" + url_encode(name).replace(/\//g, "%2F") +
           (label === undefined ? "" : "?part=" + url_encode(label));
}

// The stored file: the text of its plain text parts, then its other parts
// as links (by file name, else by what they are). Containers of parts
// (multipart/...) are not shown themselves.
function fileShown(name) {
    var file = File.find(name);
    if (!file)
        return {received: "", html: "<p>The stored file is gone.</p>"};
    var received = storedTime(file);
    var texts = [], links = [];
    if (file.has_parts) {
        for (var part = file.part_first(); part; part = part.next()) {
            var type = String(part.mime_type || "").toLowerCase();
            var fileName = String(part.file_name || "");
            var attached = fileName.length > 0 || String(part.disposition || "").toLowerCase() === "attachment";
            if (/^multipart\//.test(type))
                continue;
            if ((type === "text/plain" || type === "") && !attached) {
                var text = part.text();
                if (text !== undefined) {
                    texts.push("<pre class='body'>" + Site.text(text) + "</pre>");
                    continue;
                }
            }
            var shown = fileName || (type === "text/html" ? "HTML version" : type === "message/rfc822" ?
                                     "Attached message" : type === "text/plain" ? "Text" : "Part");
            links.push("<tr class='part'><td><a href='" + Site.text(fileHref(name, String(part.part))) + "'>" +
                       Site.text(shown) + "</a></td>" + Site.cell(type) + "</tr>");
        }
    }
    var out = [];
    if (texts.length)
        out.push("<h2>Text</h2><div id='text'>", texts.join(""), "</div>");
    if (links.length)
        out.push("<h2>Parts</h2><table id='parts'><tr><th>Part</th><th>Type</th></tr>", links.join(""), "</table>",
                 "<p class='note'>HTML versions open on their own page, where they load nothing from elsewhere.</p>");
    // The whole file as stored, not a part of it.
    out.push("<p>Stored file: <a id='file' href='", Site.text(fileHref(name) + "?whole=1"),
             "'>the message as received</a> (", Site.text(file.mime_type), ", ", file.size, " bytes)</p>");
    file.done();
    return {received: received, html: out.join("")};
}

// What the address items of an entry are, by their category (the header
// field a mail's address came from).
var ADDRESS_KINDS = {2: "From", 3: "Sender", 4: "Return-Path", 10: "To", 11: "Cc", 13: "List-Help",
                     15: "List-Subscribe", 16: "List-Post", 17: "List-Owner", 18: "List-Archive", 19: "List-Id",
                     21: "Reply-To"};
var ITEM_NAME = 31;

// The entry's items as rows: an address with its name under the field it
// came from; any other item under its own identifier.
function itemRows(info) {
    var rows = [], byKey = {}, order = [];
    for (var i = 0; info && i < info.count; i++) {
        var item = info.get(i);
        if (!item || item.value === undefined || item.value === null || !String(item.value).length)
            continue;
        var kind = ADDRESS_KINDS[item.category];
        if (!kind) {
            rows.push("<tr>" + Site.cell(item.identifier) + Site.cell(item.value) + "</tr>");
            continue;
        }
        var key = item.category + "." + item.instance;
        if (!byKey[key]) {
            byKey[key] = {kind: kind, name: "", address: ""};
            order.push(key);
        }
        byKey[key][item.item === ITEM_NAME ? "name" : "address"] = String(item.value);
    }
    var shown = order.map(function (key) {
        var a = byKey[key];
        return "<tr>" + Site.cell(a.kind) + Site.cell(a.name && a.address ? a.name + " <" + a.address + ">" :
                                                      a.name || a.address) + "</tr>";
    });
    return shown.concat(rows);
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
        if (!Site.confirmed(http, session, f, "/messages/entry", "Delete a message",
                            "Delete this message and its stored file from the journal?", "Delete",
                            "/messages/entry?secs=" + key.secs + "&microsecs=" + key.microsecs)) {
            entry.done();
            return;
        }
        entry.done(Journal.DELETE);
        return journalPage(http, session, "", "Message deleted.", false);
    }
    var file = entry.file ? fileShown(String(entry.file)) : {received: "", html: ""};
    var body = ["<table id='entry'>",
                file.received ? "<tr><th>Received</th>" + Site.cell(file.received) + "</tr>" : "",
                "<tr><th>Date</th>", Site.cell(Times.local(entry.secs)), "</tr>",
                "<tr><th>From</th>", Site.cell((entry.originator_name ? entry.originator_name + " " : "") +
                                               (entry.originator ? "<" + entry.originator + ">" : "")), "</tr>",
                "<tr><th>Subject</th>", Site.cell(entry.subject), "</tr>",
                "<tr><th>Account</th>", Site.cell((entry.account_type || "") + " " + (entry.address || "")), "</tr>",
                "</table>"];
    var items = itemRows(entry.info);
    if (items.length)
        body.push("<h2>Details</h2><table id='items'>", items.join(""), "</table>");
    body.push(file.html);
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
