// The accounts page "/accounts": the signed-on user's accounts of every
// registered account type, each with its state and its incidents, and the
// forms to add one, change one (its name, comment, what it does and the
// settings its type takes), activate or deactivate it and delete it.
//   GET  /accounts                         the list and the "add" choice
//   GET  /accounts?new=<type>              the form of a new account
//   GET  /accounts?type=<t>&address=<a>    the form of that account
//   POST /accounts  op=add|change|activate|deactivate|delete
// The form of a type is built from the type's own lists of required and
// optional settings, each with what it is for and what the module uses when
// it is left empty; a required one left empty is refused with a message,
// and the form comes back with what was typed and the reason beside it.
// A new account's address is kept as typed or refused: one with a
// character beyond ISO 8859-1 (Latin-1), which the store cannot keep, or
// longer than it keeps.
// A setting no module reads is not asked for. A password setting is never
// shown: left empty it keeps the stored one; a refused form that had one
// typed asks for it again (no page holds a password to give it back), and
// its save without it is refused. An account's form holds what it showed
// of each other field, and a save stores what the user changed there,
// keeping what changed elsewhere since the page was shown, or is refused,
// showing the account as it is now with the user's changes, where the same
// field changed both ways (Site.changes). The list shows each account's
// latest incident and whether it failed; a deletion is confirmed first.
// An administrator reaches another user's accounts with "user=<name>" (404
// for a user who does not exist).

var SETTING_NAMES = {
    1: "E-mail address", 2: "Phone", 3: "Mobile number", 31: "Name", 32: "Identifier", 40: "URL", 41: "Modem",
    42: "IP address", 43: "Host", 44: "SMS centre", 45: "Server", 46: "User name", 47: "Password", 48: "Port",
    49: "Delete fetched messages", 50: "Retrieve messages", 51: "Concatenate SMS", 52: "SMS format",
    53: "Unicode", 54: "Most messages", 55: "Longest age (seconds)", 56: "Secure connection (TLS)",
    57: "Answer delay", 58: "Announcement file", 59: "Take messages", 60: "Log ringing", 61: "Log anonymous calls",
    62: "Fax header", 63: "Station id", 64: "Sender e-mail address", 65: "Sender name", 66: "Charset",
    67: "Send HTML", 68: "Proxy server", 69: "Proxy port", 70: "Delete from the server after (minutes)",
    71: "Interval (seconds)", 72: "SMS provider", 73: "Close delay", 74: "Send delay", 75: "Analog line",
    76: "SMS protocol", 77: "Sender phone", 78: "Modem data bits", 79: "Modem parity", 80: "Modem stop bits",
    81: "Buddy", 87: "SMS", 88: "Own number", 89: "Destination", 91: "Feed charset"
};
// What each setting is for.
var SETTING_HELP = {
    40: "The address of the feed (http://...).",
    41: "The modem line that dials the SMS centre.",
    44: "The SMS centre's number.",
    45: "The server's host name or address.",
    46: "The name the account signs on to the server with.",
    47: "The password the account signs on with; left empty on a change it stays as it is.",
    48: "The server's port.",
    50: "yes: whole messages are fetched and kept with their attachments; no: only their headers.",
    51: "The most SMS one notification is split into (1 to 6).",
    52: "The content type the notifications are meant for.",
    53: "Kept with the account; no module reads it yet.",
    54: "The most messages taken from one listing.",
    55: "Messages older than this are recorded but not reported.",
    56: "yes: the connection to the server is encrypted (TLS).",
    57: "Seconds before a call is answered.",
    58: "The file played to a caller before the beep.",
    59: "yes: the caller can leave a message.",
    60: "yes: every ringing is journalled.",
    61: "yes: calls without a caller's number are journalled too.",
    62: "The header line of faxes.",
    63: "The fax station id sent to the caller.",
    64: "The address mails are sent from.",
    65: "The name shown beside the sender address.",
    66: "The character set of the text.",
    67: "yes: mails are sent as HTML.",
    68: "A proxy server the feed is fetched through.",
    69: "The proxy server's port.",
    70: "Fetched mail is deleted from the server this long after it was fetched.",
    71: "How often the account looks for new messages.",
    73: "Seconds the line stays open after the last SMS.",
    74: "Seconds to wait after the line opened before the first SMS.",
    81: "A buddy whose coming and going is reported.",
    91: "A character set given here is used instead of the one the feed declares: give one only for a feed " +
        "that declares a wrong one."
};
// What the module uses for a setting left empty: by account type and item,
// else by item.
var TYPE_DEFAULTS = {
    POP3: {48: "110, or 995 with TLS"}, IMAP: {48: "143, or 993 with TLS"}, NNTP: {48: "119, or 563 with TLS"},
    SMTP: {48: "25 (give 465 with TLS)", 66: "ISO-8859-1"}
};
var DEFAULTS = {
    51: "1", 52: "text/plain", 54: "100", 55: "no limit", 56: "no", 57: "15", 67: "no", 70: "never",
    71: "300 (5 minutes)", 73: "0", 74: "0",
    91: "the character set the feed declares (ISO-8859-1 and US-ASCII read as windows-1252, as browsers read " +
        "them), else UTF-8"
};
// The settings that take a whole number, with the lowest and the highest
// their modules take.
var NUMBERS = {
    48: [1, 65535], 51: [1, 6], 54: [1, 2147483647], 55: [0, 2147483647], 57: [0, 65535], 69: [1, 65535],
    70: [0, 2147483647], 71: [1, 2147483647], 73: [0, 2147483647], 74: [0, 2147483647], 78: [5, 8], 79: [0, 2],
    80: [1, 2]
};
// Settings a type lists but no module reads: not asked for.
var UNREAD = {SMTP: {87: true}};
// The channels the account types belong to, in the order offered, and what
// each type does.
var CHANNELS = ["E-mail", "News and feeds", "Instant messaging", "SMS", "Telephone (ISDN)", "Other"];
var TYPES = {
    POP3: ["E-mail", "fetches mail from a POP3 mailbox"],
    IMAP: ["E-mail", "fetches mail from an IMAP mailbox"],
    SMTP: ["E-mail", "sends mail through an SMTP server"],
    NNTP: ["News and feeds", "reads a news group"],
    RSS: ["News and feeds", "reads a news feed (RSS)"],
    AOL: ["Instant messaging", "AOL instant messaging: takes and sends instant messages"],
    "SMS GSM": ["SMS", "sends SMS through a GSM phone and takes SMS from the account's number"],
    "SMS ISDN": ["SMS", "sends SMS through an SMS centre dialled over ISDN"],
    "SMS Modem": ["SMS", "sends SMS through an SMS centre dialled over a modem"],
    "ISDN Voice": ["Telephone (ISDN)", "answers calls on an ISDN line and records messages"],
    "ISDN Fax": ["Telephone (ISDN)", "takes faxes on an ISDN line"]
};
var YES_NO = {49: true, 50: true, 53: true, 56: true, 59: true, 60: true, 61: true, 67: true, 75: true};
var PASSWORD_ITEM = 47;
// A refused form that had a password typed holds "retype_<field>" in its
// stead: its save stores nothing until the password is typed again.
var RETYPE = "retype_";
var RETYPE_SAID = "type the password again: the page does not keep it";
var FLAGS = [["receives", "Receives", "it takes messages in; they are journalled and ruled"],
             ["sends", "Sends", "rules can forward messages through it"],
             ["notifies", "Notifies", "rules can send notifications through it"],
             ["commands", "Takes commands", "messages from it can command the service"],
             ["signals", "Signals", "the site scripts' event handlers hear of each message through it"],
             ["incidents", "Reports incidents",
              "the site scripts' event handlers hear through it of your other accounts' incidents"]];

function text(value) {
    return Site.text(value);
}

// The settings of a type: [{identifier, item, required}], required first.
function settingsOf(type) {
    var out = [], t = AccountTypes[type];
    [[t.required, true], [t.optional, false]].forEach(function (list) {
        for (var i = 0; list[0] && i < list[0].count; i++) {
            var item = list[0].get(i);
            if (!(UNREAD[type] && UNREAD[type][item.item]))
                out.push({identifier: String(item.identifier), item: item.item, required: list[1]});
        }
    });
    return out;
}

function settingName(s) {
    return SETTING_NAMES[s.item] || "Setting " + s.item;
}

// What a setting is for and, for an optional one, what is used without it.
function settingHelp(type, s) {
    var fallback = (TYPE_DEFAULTS[type] || {})[s.item] || DEFAULTS[s.item];
    return Site.help((SETTING_HELP[s.item] || "") + (!s.required && fallback ? " Left empty: " + fallback + "." : ""));
}

function channelOf(type) {
    return TYPES[type] ? TYPES[type][0] : /^SMS /.test(type) ? "SMS" : /^ISDN /.test(type) ? "Telephone (ISDN)" : "Other";
}

// The registered account types as options, grouped by channel and sorted
// (the list of accounts, which every save answers with, has them: each
// type's channel is found once).
function typeOptions() {
    var names = [], groups = {}, out = "", i;
    for (var name in AccountTypes)
        names.push(name);
    names.sort();
    for (i = 0; i < names.length; i++) {
        var n = names[i], channel = channelOf(n);
        groups[channel] = (groups[channel] || "") + "<option value='" + text(n) + "'>" +
                          text(n + (TYPES[n] ? ": " + TYPES[n][1] : "")) + "</option>";
    }
    for (i = 0; i < CHANNELS.length; i++) {
        if (groups[CHANNELS[i]])
            out += "<optgroup label='" + text(CHANNELS[i]) + "'>" + groups[CHANNELS[i]] + "</optgroup>";
    }
    return out;
}

// A YES_NO setting's value as its select sends it back.
function yesNo(value) {
    var v = value.toLowerCase();
    return v === "yes" || v === "true" || v === "on" ? "yes" : value === "" ? "" : "no";
}

// What an account's change form edits, as Site.changes takes it: its
// name, comment, what it does and its settings (those of settingsOf(),
// when given), its password aside (which the page never shows).
function accountShown(type, account, settings) {
    var t = AccountTypes[type], i;
    var out = [{name: "name", label: "Name", stored: String(account.name || "")},
               {name: "comment", label: "Comment", stored: String(account.comment || "")}];
    for (i = 0; i < FLAGS.length; i++) {
        if (t[FLAGS[i][0]] !== false)
            out.push({name: FLAGS[i][0], label: FLAGS[i][1], stored: account[FLAGS[i][0]] ? "1" : "", check: true});
    }
    out.push({name: "inactive", label: "Inactive", stored: account.inactive ? "1" : "", check: true});
    var texts = storedTexts(account);
    settings = settings || settingsOf(type);
    for (i = 0; i < settings.length; i++) {
        var s = settings[i];
        if (s.item !== PASSWORD_ITEM)
            out.push({name: "s_" + s.identifier, label: settingName(s), stored: texts[s.identifier] || "",
                      sent: YES_NO[s.item] ? yesNo : undefined});
    }
    return out;
}

// The text of each of the account's stored values by its identifier (the
// first of an identifier, as storedValue() finds it).
function storedTexts(account) {
    var out = Object.create(null), info = account.info;
    for (var i = 0, n = info.count; i < n; i++) {
        var item = info.get(i), identifier = item ? String(item.identifier) : "";
        if (item && !(identifier in out))
            out[identifier] = item.value !== undefined && item.value !== null ? String(item.value) : "";
    }
    return out;
}

// The text of the account's stored value of a setting ("" when none).
function storedText(account, s) {
    var item = storedValue(account, s.identifier);
    return item && item.value !== undefined && item.value !== null ? String(item.value) : "";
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

// A setting's field with its value (undefined: none), what it is for and
// its default; stored: whether the account holds a value (for a password,
// which is never shown); again: a password to be typed again.
function settingField(type, s, value, stored, again) {
    var name = "s_" + s.identifier, label = settingName(s) + (s.required ? " *" : ""), help = settingHelp(type, s);
    if (YES_NO[s.item]) {
        var yes = /^(yes|true|on)$/i.test(String(value || "")), none = value === undefined || value === "";
        return "<label>" + text(label) + " <select name='" + name + "'>" +
               (s.required ? "" : "<option value=''" + (none ? " selected" : "") + "></option>") +
               "<option value='yes'" + (yes ? " selected" : "") + ">yes</option>" +
               "<option value='no'" + (!yes && !none ? " selected" : "") + ">no</option></select>" + help +
               "</label> ";
    }
    if (s.item === PASSWORD_ITEM)
        return (again ? Site.hidden(RETYPE + name, "1") : "") + "<label>" + text(label) +
               " <input type='password' name='" + name + "' autocomplete='new-password'" +
               (again ? " required placeholder='type it again'"
                      : " placeholder='" + (stored ? "unchanged" : "") + "'") +
               ">" + help + "</label> ";
    return "<label>" + text(label) + " <input name='" + text(name) + "' value='" + text(value) + "'>" + help +
           "</label> ";
}

// The form of a new account (account null) or of an existing one; typed:
// the fields of a refused form, shown again in place of the stored values
// (a password never), with the reason beside it.
function accountForm(type, account, user, typed, failure) {
    var t = AccountTypes[type];
    var out = [Site.notice(failure, true), "<form method='post' action='/accounts' id='account'>",
               Site.hidden("op", account ? "change" : "add"), Site.hidden("type", type)];
    if (user)
        out.push(Site.hidden("user", user));
    out.push("<fieldset><legend>", text(type), " account</legend>");
    if (TYPES[type])
        out.push("<p class='type'>", text(type + " " + TYPES[type][1] + "."), "</p>");
    if (account)
        out.push(Site.hidden("address", account.address), "<p>Address: ", text(account.address), "</p>",
                 Site.shownFields(accountShown(type, account), null, typed));
    else
        out.push("<label>Address * <input name='address' value='", text(typed && typed.address), "' required>",
                 Site.help("What the account is known by: its e-mail address, number or name."), "</label> ");
    function value(name, stored) {
        return typed ? typed[name] : stored;
    }
    out.push("<label>Name <input name='name' value='", text(value("name", account ? account.name : "")), "'>",
             Site.help("Your name for the account, shown in the lists."), "</label> ",
             "<label>Comment <input name='comment' value='", text(value("comment", account ? account.comment : "")),
             "'>", Site.help("A note for yourself."), "</label><br>");
    var meanings = [];
    FLAGS.forEach(function (flag) {
        if (t[flag[0]] === false)
            return; // what the type cannot do is not offered
        var on = typed ? !!typed[flag[0]] : account ? account[flag[0]]
                                                    : (flag[0] !== "commands" && flag[0] !== "signals");
        out.push(Site.check(flag[1], flag[0], on));
        meanings.push(flag[1] + ": " + flag[2] + ".");
    });
    out.push(Site.check("Inactive", "inactive", typed ? !!typed.inactive : account && account.inactive),
             Site.help(meanings.concat(["Inactive: it does nothing until it is activated."]).join(" ")), "</fieldset>",
             "<fieldset><legend>Settings (* required)</legend>");
    settingsOf(type).forEach(function (s) {
        var item = storedValue(account, s.identifier);
        var shown = typed ? (s.item === PASSWORD_ITEM ? undefined : typed["s_" + s.identifier])
                          : item ? item.value : undefined;
        var again = !!typed && (typedPassword(s, typed) || askedAgain(s, typed));
        out.push(settingField(type, s, shown, !!item, again), "<br>");
    });
    out.push("</fieldset><button>", account ? "Save" : "Add", "</button></form>");
    return out.join("");
}

// Whether the posted fields have a password setting typed.
function typedPassword(s, f) {
    return s.item === PASSWORD_ITEM && String(f["s_" + s.identifier] || "").length > 0;
}
// Whether the posted fields are of a form that asked for the setting's
// password again.
function askedAgain(s, f) {
    return s.item === PASSWORD_ITEM && !!f[RETYPE + "s_" + s.identifier];
}

// Writes the form's fields into the held account; throws on a wrong one.
// A change writes the fields the user changed in its form and keeps what
// changed elsewhere since (Site.changes); a password typed is written,
// left empty it stays, unless the form asked for it again.
function setAccount(account, type, f, isNew) {
    var t = AccountTypes[type], settings = settingsOf(type);
    for (var i = 0; i < settings.length; i++) {
        if (settings[i].item === PASSWORD_ITEM && askedAgain(settings[i], f) && !typedPassword(settings[i], f))
            throw RETYPE_SAID;
    }
    var changed = isNew ? null : Site.changes(accountShown(type, account, settings), f, "the account");
    function takes(name) {
        return !changed || changed[name] === true;
    }
    if (takes("name")) {
        account.name = String(f.name || "");
        if (String(account.name) !== String(f.name || ""))
            throw "the name is too long";
    }
    if (takes("comment")) {
        account.comment = String(f.comment || "");
        if (String(account.comment) !== String(f.comment || ""))
            throw "the comment is too long";
    }
    FLAGS.forEach(function (flag) {
        if (t[flag[0]] !== false && takes(flag[0]))
            account[flag[0]] = !!f[flag[0]];
    });
    if (takes("inactive"))
        account.inactive = !!f.inactive;
    settings.forEach(function (s) {
        if (s.item !== PASSWORD_ITEM && !takes("s_" + s.identifier)) {
            // Kept as it is: a required one is still asked for.
            if (s.required && !storedText(account, s).length)
                throw settingName(s) + " is required";
            return;
        }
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
        if (NUMBERS[s.item])
            value = wholeNumber(s, value);
        if (item)
            item.value = value;
        else if (!account.info.add(s.identifier, value))
            throw settingName(s) + " was not taken";
    });
}

// The setting's value as a whole number in the range its module takes
// (blanks around it dropped); throws the reason otherwise.
function wholeNumber(s, value) {
    var range = NUMBERS[s.item], v = value.trim();
    if (!/^[0-9]+$/.test(v) || Number(v) < range[0] || Number(v) > range[1])
        throw settingName(s) + " takes a whole number from " + range[0] + " to " + range[1];
    return String(Number(v));
}

function itemIndex(account, identifier) {
    for (var i = 0; i < account.info.count; i++) {
        var item = account.info.get(i);
        if (item && String(item.identifier) === identifier)
            return i;
    }
    return -1;
}

// The account's incident history, newest first.
function incidentsOf(account) {
    var out = [];
    for (var n = 0; n < 5; n++) {
        var incident = account.incident(n);
        if (incident)
            out.push("<li class='" + Site.incidentClass(incident) + "'>" + text(Site.incidentText(incident)) + "</li>");
    }
    return out.length ? "<ul class='incidents'>" + out.join("") + "</ul>" : "";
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
    var rows = [], q = user ? "&user=" + Site.queryValue(user) : "";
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
                  Site.cell(a.inactive ? "inactive" : "active") + Site.lastIncidentCell(a) + "<td>" +
                  "<a href='/accounts?type=" + text(Site.queryValue(a.account_type)) + "&amp;address=" +
                  text(Site.queryValue(a.address)) + text(q) + "'>Change</a> " +
                  Site.button("/accounts", op(a.inactive ? "activate" : "deactivate"),
                              a.inactive ? "Activate" : "Deactivate") + " " +
                  Site.button("/accounts", op("delete"), "Delete", "delete") + "</td></tr>");
    });
    Site.page(http, session, code, user ? "Accounts of " + user : "Accounts",
              Site.notice(message, code !== 200) +
              Site.table("accounts", ["Type", "Address", "Name", "State", "Last incident", ""], rows,
                         "No accounts yet.") +
              "<h2>New account</h2><form method='get' action='/accounts' id='new'>" +
              (user ? Site.hidden("user", user) : "") +
              "<label>Type <select name='new'>" + typeOptions() + "</select></label> <button>Next</button></form>");
}

// The longest address an account keeps, in characters.
var ADDRESS_MAX = 127;

// Why the address typed for a new account cannot be kept as typed, ""
// when it can: the store keeps an account's address as 8-bit text, a
// character of ISO 8859-1 (Latin-1) a byte.
function addressProblem(address) {
    var beyond = /[^\u0000-\u00ff][\udc00-\udfff]?/.exec(address);
    if (beyond)
        return "the address cannot be kept as typed: an account's address takes only the characters of " +
               "ISO 8859-1 (Latin-1), and \u201c" + beyond[0] + "\u201d is not one of them";
    if (address.length > ADDRESS_MAX)
        return "the address is longer than " + ADDRESS_MAX + " characters";
    return "";
}

function work(f, user) {
    var type = String(f.type || ""), address = String(f.address || "");
    if (!AccountTypes[type] || AccountTypes[type] === undefined)
        throw "no such account type: " + type;
    if (!address.length)
        throw "the account needs an address";
    if (f.op === "add") {
        var problem = addressProblem(address);
        if (problem)
            throw problem;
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

// Whether the user exists (an administrator's session reaches the users).
function userExists(name) {
    var found = User.find(name);
    if (!found)
        return false;
    found.done();
    return true;
}

function accounts(http, session) {
    if (Site.gate(http, session, "/accounts"))
        return;
    var f = Site.form(http);
    var user = f.user && session.administrator && String(f.user) !== String(session.user) ? String(f.user) : "";
    if (f.user && !user && !session.administrator && String(f.user) !== String(session.user))
        return Site.page(http, session, 403, "Accounts", Site.notice("Only an administrator reaches another " +
                                                                     "user's accounts.", true));
    if (user && !userExists(user))
        return Site.page(http, session, 404, "Accounts", Site.notice("There is no user " + user + ".", true) +
                                                         "<p><a href='/users'>Users</a></p>");
    if (http.request.method === "POST") {
        if (f.op === "delete" &&
            !Site.confirmed(http, session, f, "/accounts", "Delete an account",
                            "Delete the " + f.type + " account " + f.address + "? Its settings and incidents " +
                            "go; the messages it received stay in the journal.", "Delete",
                            user ? "/accounts?user=" + Site.queryValue(user) : ""))
            return;
        var r = Site.posted(http, function () { return work(f, user); });
        var type = String(f.type || "");
        if (r.code !== 200 && (f.op === "add" || f.op === "change") && AccountTypes[type]) {
            // The refused form again, with what was typed.
            var held = f.op === "change" ? (user ? Account.find(type, String(f.address || ""), user)
                                                 : Account.find(type, String(f.address || ""))) : null;
            if (f.op === "add" || held) {
                // A password typed is not given back: the form asks for
                // it again.
                var typed = settingsOf(type).some(function (s) { return typedPassword(s, f); });
                var form = accountForm(type, held, user, f, r.message + (typed ? "; " + RETYPE_SAID : ""));
                if (held)
                    held.done();
                return Site.page(http, session, r.code, f.op === "add" ? "New " + type + " account"
                                                                       : type + " account " + f.address, form);
            }
        }
        return listPage(http, session, user, r.code, r.message);
    }
    if (f["new"] !== undefined) {
        if (!AccountTypes[String(f["new"])])
            return Site.page(http, session, 400, "New account", Site.notice("No such account type.", true));
        return Site.page(http, session, 200, "New " + f["new"] + " account", accountForm(String(f["new"]), null, user));
    }
    if (f.type !== undefined) {
        var shownType = String(f.type);
        var a = !AccountTypes[shownType] ? null : user ? Account.find(shownType, String(f.address || ""), user)
                                                       : Account.find(shownType, String(f.address || ""));
        if (!a)
            return Site.page(http, session, 404, "Account", Site.notice("No such account.", true));
        var shown = accountForm(shownType, a, user);
        var incidents = incidentsOf(a);
        a.done();
        return Site.page(http, session, 200, shownType + " account " + f.address,
                         shown + "<h2>Incidents</h2>" + (incidents || "<p id='no-incidents'>No incidents yet.</p>"));
    }
    listPage(http, session, user, 200, "");
}

new HTTPHandler("", "/accounts", accounts);
