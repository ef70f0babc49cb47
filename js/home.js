// The home page "/": a signed-on user sees the latest entries of their
// journal and their accounts. Without a sign-on the answer is 401, which
// makes a browser ask for the user's name and password (Basic sign-on);
// the session then lives on in the session cookie.

var JOURNAL_ENTRIES = 20; // the latest entries shown

function cell(text) {
    return "<td>" + (text === undefined || text === null ? "" : entity_encode(String(text))) + "</td>";
}

function journalRows() {
    var rows = [];
    for (var entry = Journal.last(); entry && rows.length < JOURNAL_ENTRIES; ) {
        rows.push("<tr class='entry'>" + cell(entry.time) + cell(entry.originator_name || entry.originator) +
                  cell(entry.subject) + cell(entry.account_type) + "</tr>");
        var prev = entry.prev();
        entry.done();
        entry = prev;
    }
    if (entry)
        entry.done();
    return rows;
}

function accountRows() {
    var rows = [];
    for (var account = Account.first(); account; ) {
        rows.push("<tr class='account'>" + cell(account.account_type) + cell(account.address) +
                  cell(account.name) + cell(account.inactive ? "inactive" : "active") + "</tr>");
        var next = account.next();
        account.done();
        account = next;
    }
    return rows;
}

function home(http, session) {
    if (!session.user) {
        http.response.code = 401;
        http.response.message = "Unauthorized";
        http.response.content_type = "text/html";
        http.response.write("<p>Please sign on.</p>");
        return;
    }
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/html";
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    var journal = journalRows();
    var accounts = accountRows();
    http.response.write(
        "<!DOCTYPE html><html><head><title>Quelvane</title></head><body>",
        "<h1 id='user'>", entity_encode(String(session.user)), "</h1>",
        "<h2>Latest messages</h2><table id='journal'>", journal.join(""), "</table>",
        journal.length ? "" : "<p id='no-journal'>No messages yet.</p>",
        "<h2>Accounts</h2><table id='accounts'>", accounts.join(""), "</table>",
        "</body></html>");
}

new HTTPHandler("", "/", home);
