// The accounts page "/accounts": the signed-on user's accounts of every
// registered account type, each with its state and its incidents, and the
// forms to add one, change one (its name, comment, what it does and the
// settings its type takes), activate or deactivate it and delete it.
//   GET  /accounts                         the list and the "add" choice
//   GET  /accounts?new=<type>              the form of a new account
//   GET  /accounts?type=<t>&address=<a>    the form of that account
//   POST /accounts  op=add|change|activate|deactivate|delete
// The form of a type is built from the type's own lists of required and
// optional settings; a required one left empty is refused with a message.
// A password setting is never shown: left empty it keeps the stored one.
// An administrator reaches another user's accounts with "user=<name>".

var SETTING_NAMES = {
    1: "E-mail address", 2: "Phone", 3: "Mobile number", 31: "Name", 32: "Identifier", 40: "URL", 41: "Modem",
    42: "IP address", 43: "Host", 44: "SMS centre", 45: "Server", 46: "User name", 47: "Password", 48: "Port",
    49: "Delete fetched messages", 50: "Retrieve messages", 51: "Concatenate SMS", 52: "SMS format",
    53: "Unicode", 54: "Most messages", 55: "Longest age (days)", 56: "Secure connection (TLS)",
    57: "Answer delay", 58: "Announcement file", 59: "Take messages", 60: "Log ringing", 61: "Log anonymous calls",
    62: "Fax header", 63: "Station id", 64: "Sender e-mail address", 65: "Sender name", 66: "Charset",
    67: "Send HTML", 68: "Proxy server", 69: "Proxy port", 70: "Delete after (seconds)",
    71: "Interval (seconds)", 72: "SMS provider", 73: "Close delay", 74: "Send delay", 75: "Analog line",
    76: "SMS protocol", 77: "Sender phone", 78: "Modem data bits", 79: "Modem parity", 80: "Modem stop bits",
    81: "Buddy", 87: "SMS", 88: "Own number", 89: "Destination", 91: "Feed charset"
};
var YES_NO = {49: true, 50: true, 51: true, 53: true, 56: true, 59: true, 60: true, 61: true, 67: true, 75: true};
var PASSWORD_ITEM = 47;
var FLAGS = [["receives", "Receives"], ["sends", "Sends"], ["notifies", "Notifies"], ["commands", "Takes commands"],
             ["signals", "Signals"], ["incidents", "Reports incidents"]];

function text(value) {
    return Site.text(value);
}

// The settings of a type: [{identifier, item, required}], required first.
function settingsOf(type) {
    var out = [], t = AccountTypes[type];
    [[t.required, true], [t.optional, false]].forEach(function (list) {
        for (var i = 0; list[0] && i < list[0].count; i++) {
            var item = list[0].get(i);
            out.push({identifier: String(item.identifier), item: item.item, required: list[1]});
        }
    });
    return out;
}

function settingName(s) {
    return SETTING_NAMES[s.item] || "Setting " + s.item;
}

// The account's stored value of a setting (undefined when none).
function storedValue(account, identifier) {
    for (var i = 0; account && i < account.info.count; i++) {
        var item = account.info.get(i);
        if (item && String(item.identifier) === identifier)
            return item;
    }
    return undefined;
}

function settingField(s, value) {
    var name = "s_" + s.identifier, label = settingName(s) + (s.required ? " *" : "");
    if (YES_NO[s.item]) {
        var yes = /^(yes|true|on)$/i.test(String(value || ""));
        return "<label>" + text(label) + " <select name='" + name + "'>" +
               (s.required ? "" : "<option value=''" + (value === undefined ? " selected" : "") + "></option>") +
               "<option value='yes'" + (yes ? " selected" : "") + ">yes</option>" +
               "<option value='no'" + (!yes && value !== undefined ? " selected" : "") + ">no</option></select></label> ";
    }
    if (s.item === PASSWORD_ITEM)
        return "<label>" + text(label) + " <input type='password' name='" + name + "' autocomplete='new-password'" +
               " placeholder='" + (value !== undefined ? "unchanged" : "") + "'></label> ";
    return Site.field(label, name, value);
}

// The form of a new account (account null) or of an existing one.
function accountForm(type, account, user) {
    var t = AccountTypes[type];
    var out = ["<form method='post' action='/accounts' id='account'>",
               Site.hidden("op", account ? "change" : "add"), Site.hidden("type", type)];
    if (user)
        out.push(Site.hidden("user", user));
    out.push("<fieldset><legend>", text(type), " account</legend>");
    if (account)
        out.push(Site.hidden("address", account.address), "<p>Address: ", text(account.address), "</p>");
    else
        out.push(Site.field("Address *", "address", "", " required"));
    out.push(Site.field("Name", "name", account ? account.name : ""),
             Site.field("Comment", "comment", account ? account.comment : ""), "<br>");
    FLAGS.forEach(function (flag) {
        if (t[flag[0]] === false)
            return; // what the type cannot do is not offered
        var on = account ? account[flag[0]] : (flag[0] !== "commands" && flag[0] !== "signals");
        out.push(Site.check(flag[1], flag[0], on));
    });
    out.push(Site.check("Inactive", "inactive", account && account.inactive), "</fieldset>",
             "<fieldset><legend>Settings (* required)</legend>");
    settingsOf(type).forEach(function (s) {
        var item = storedValue(account, s.identifier);
        out.push(settingField(s, item ? item.value : undefined), "<br>");
    });
    out.push("</fieldset><button>", account ? "Save" : "Add", "</button></form>");
    return out.join("");
}

// Writes the form's fields into the held account; throws on a wrong one.
function setAccount(account, type, f, isNew) {
    var t = AccountTypes[type];
    account.name = String(f.name || "");
    if (String(account.name) !== String(f.name || ""))
        throw "the name is too long";
    account.comment = String(f.comment || "");
    if (String(account.comment) !== String(f.comment || ""))
        throw "the comment is too long";
    FLAGS.forEach(function (flag) {
        if (t[flag[0]] !== false)
            account[flag[0]] = !!f[flag[0]];
    });
    account.inactive = !!f.inactive;
    settingsOf(type).forEach(function (s) {
        var value = f["s_" + s.identifier];
        value = value === undefined || value === null ? "" : String(value);
        var item = storedValue(account, s.identifier);
        if (!value.length) {
            if (s.item === PASSWORD_ITEM && item)
                return; // kept
            if (s.required)
                throw settingName(s) + " is required";
            if (item)
                account.info.delete(Number(itemIndex(account, s.identifier)));
            return;
        }
        if (/[\r\n]/.test(value))
            throw settingName(s) + " holds a line end";
        if (item)
            item.value = value;
        else if (!account.info.add(s.identifier, value))
            throw settingName(s) + " was not taken";
    });
}

function itemIndex(account, identifier) {
    for (var i = 0; i < account.info.count; i++) {
        var item = account.info.get(i);
        if (item && String(item.identifier) === identifier)
            return i;
    }
    return -1;
}

function incidentsOf(account) {
    var out = [];
    for (var n = 0; n < 5; n++) {
        var incident = account.incident(n);
        if (incident)
            out.push(text(incident.time) + ": " + text(incident.subject) +
                     (incident.count > 1 ? " (" + incident.count + " times)" : ""));
    }
    return out.length ? "<ul class='incidents'><li>" + out.join("</li><li>") + "</li></ul>" : "";
}

// The user's accounts, each next one found by scanning above the last.
function eachAccount(user, visit) {
    var account = user ? Account.scan("", "", user) : Account.first();
    while (account) {
        visit(account);
        var next = user ? Account.scan(account.account_type, String(account.address) + "\u0001", user)
                        : account.next();
        account.done();
        account = next;
    }
}

function listPage(http, session, user, code, message) {
    var rows = [], q = user ? "&user=" + url_encode(user) : "";
    eachAccount(user, function (a) {
        var key = {type: a.account_type, address: a.address};
        if (user)
            key.user = user;
        function op(name) {
            var fields = {op: name};
            for (var k in key)
                fields[k] = key[k];
            return fields;
        }
        rows.push("<tr class='account'>" + Site.cell(a.account_type) + Site.cell(a.address) + Site.cell(a.name) +
                  Site.cell(a.inactive ? "inactive" : "active") + "<td>" + incidentsOf(a) + "</td><td>" +
                  "<a href='/accounts?type=" + text(url_encode(a.account_type)) + "&amp;address=" +
                  text(url_encode(a.address)) + text(q) + "'>Change</a> " +
                  Site.button("/accounts", op(a.inactive ? "activate" : "deactivate"),
                              a.inactive ? "Activate" : "Deactivate") + " " +
                  Site.button("/accounts", op("delete"), "Delete", "delete") + "</td></tr>");
    });
    var types = [];
    for (var name in AccountTypes)
        types.push("<option>" + text(name) + "</option>");
    Site.page(http, session, code, user ? "Accounts of " + user : "Accounts",
              Site.notice(message, code !== 200) +
              (rows.length ? "<table id='accounts'><tr><th>Type</th><th>Address</th><th>Name</th><th>State</th>" +
                             "<th>Incidents</th><th></th></tr>" + rows.join("") + "</table>"
                           : "<p id='no-accounts'>No accounts yet.</p>") +
              "<h2>New account</h2><form method='get' action='/accounts' id='new'>" +
              (user ? Site.hidden("user", user) : "") +
              "<label>Type <select name='new'>" + types.join("") + "</select></label> <button>Next</button></form>");
}

function work(f, user) {
    var type = String(f.type || ""), address = String(f.address || "");
    if (!AccountTypes[type] || AccountTypes[type] === undefined)
        throw "no such account type: " + type;
    if (!address.length)
        throw "the account needs an address";
    if (f.op === "add") {
        var made = user ? Account.create(type, address, user) : Account.create(type, address);
        if (!made)
            throw "the " + type + " account " + address + " exists already";
        try {
            setAccount(made, type, f, true);
        } catch (e) {
            made.done(Account.ABANDON);
            throw e;
        }
        made.done(Account.COMMIT);
        return "Account added.";
    }
    var account = user ? Account.find(type, address, user) : Account.find(type, address);
    if (!account)
        throw "no such account";
    try {
        if (f.op === "change")
            setAccount(account, type, f, false);
        else if (f.op === "activate" || f.op === "deactivate")
            account.inactive = f.op === "deactivate";
        else if (f.op === "delete")
            return account.done(Account.DELETE), "Account deleted.";
        else
            throw "unknown operation";
    } catch (e) {
        account.done(Account.ABANDON);
        throw e;
    }
    account.done(Account.COMMIT);
    return f.op === "change" ? "Account changed." : f.op === "activate" ? "Account activated." : "Account deactivated.";
}

function accounts(http, session) {
    if (Site.gate(http, session, "/accounts"))
        return;
    var f = Site.form(http);
    var user = f.user && session.administrator && String(f.user) !== String(session.user) ? String(f.user) : "";
    if (f.user && !user && !session.administrator && String(f.user) !== String(session.user))
        return Site.page(http, session, 403, "Accounts", Site.notice("Only an administrator reaches another " +
                                                                     "user's accounts.", true));
    if (http.request.method === "POST") {
        var r = Site.posted(http, function () { return work(f, user); });
        return listPage(http, session, user, r.code, r.message);
    }
    if (f["new"] !== undefined) {
        if (!AccountTypes[String(f["new"])])
            return Site.page(http, session, 400, "New account", Site.notice("No such account type.", true));
        return Site.page(http, session, 200, "New " + f["new"] + " account", accountForm(String(f["new"]), null, user));
    }
    if (f.type !== undefined) {
        var type = String(f.type);
        var a = !AccountTypes[type] ? null : user ? Account.find(type, String(f.address || ""), user)
                                                  : Account.find(type, String(f.address || ""));
        if (!a)
            return Site.page(http, session, 404, "Account", Site.notice("No such account.", true));
        var form = accountForm(type, a, user);
        var incidents = incidentsOf(a);
        a.done();
        return Site.page(http, session, 200, type + " account " + f.address,
                         form + (incidents ? "<h2>Incidents</h2>" + incidents : ""));
    }
    listPage(http, session, user, 200, "");
}

new HTTPHandler("", "/accounts", accounts);
