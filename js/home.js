// The home page "/": a signed-on user sees the latest entries of their
// journal (by the date each carries, with its zone) and their accounts, each with its latest incident and whether it
// failed (the accounts page's own cell), with the navigation bar to every
// other page.
// Without a sign-on the answer is 401, which makes a browser ask for the
// user's name and password (Basic sign-on); the session then lives on in
// the session cookie. The handler of "/" is asked for every path no other
// handler serves: those answer 404 with a link home.

var HOME_ENTRIES = 5; // the latest entries shown

function journalRows() {
    var rows = [];
    // The journal keeps the newest entry first.
    for (var entry = Journal.first(); entry && rows.length < HOME_ENTRIES; ) {
        rows.push("<tr class='entry'><td><a href='/messages/entry?secs=" + entry.secs + "&microsecs=" +
                  entry.microsecs + "'>" + Site.text(Times.local(entry.secs)) + "</a></td>" +
                  Site.cell(entry.originator_name || entry.originator) + Site.cell(entry.subject) +
                  Site.cell(entry.account_type) + "</tr>");
        var older = entry.next();
        entry.done();
        entry = older;
    }
    if (entry)
        entry.done();
    return rows;
}

function accountRows() {
    var rows = [];
    for (var account = Account.first(); account; ) {
        rows.push("<tr class='account'>" + Site.cell(account.account_type) + Site.cell(account.address) +
                  Site.cell(account.name) + Site.cell(account.inactive ? "inactive" : "active") +
                  Site.lastIncidentCell(account) + "</tr>");
        var next = account.next();
        account.done();
        account = next;
    }
    return rows;
}

function home(http, session) {
    if (Site.gate(http, session, "/"))
        return;
    var journal = journalRows();
    var accounts = accountRows();
    Site.page(http, session, 200, "Home",
              "<p id='user'>Signed on as " + Site.text(session.user) + ".</p>" +
              "<h2>Latest messages</h2>" +
              Site.table("journal", ["Date", "From", "Subject", "Account"], journal, "No messages yet.") +
              (journal.length ? "<p><a href='/messages'>All messages</a></p>" : "") +
              "<h2>Accounts</h2>" +
              Site.table("accounts", ["Type", "Address", "Name", "State", "Last incident"], accounts,
                         "No accounts yet.") +
              (accounts.length ? "" : "<p><a href='/accounts'>Add an account</a></p>"));
}

new HTTPHandler("", "/", home);
