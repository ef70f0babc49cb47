// What the pages of the default site share, as the global object "Site":
// escaping, the page frame (one navigation bar, the style sheet, sign-off),
// the answers for a missing sign-on, a missing right and an unknown path,
// the one check every state-changing request passes, the question asked
// before a change that cannot be undone, tables, field help, an account's
// latest incident, and what a record's change form showed, so that a page
// left open stores what the user changed there and keeps what changed
// elsewhere meanwhile, or is refused where both changed the same field.
//
// State changes only on POST, and only from this site's own pages: the
// request's Origin (when the server shows it to scripts), else its Referer,
// must name the host the request was sent to. A form that another site's
// page submits (with the browser's cached Basic credentials) carries that
// site's origin, or no Referer at all, and is refused with 403 before
// anything is read or changed.
//
// The style sheet is served at "/site.css"; "/signoff" ends the session.
// On a narrow screen (a phone) the rows of every table become blocks, so
// that no page scrolls sideways.
// The scripts start in no fixed order: the other pages use "Site" only
// while they serve a request, never in their top-level code.

var Site = (function () {
    function text(value) {
        return value === undefined || value === null ? "" : entity_encode(String(value));
    }

    // The host[:port] a URL names, lower case; "" when it names none.
    function hostOf(url) {
        var m = /^https?:\/\/(?:[^\/?#@]*@)?([^\/?#]+)/i.exec(String(url || ""));
        return m ? m[1].toLowerCase() : "";
    }

    // Whether the request comes from a page of this site.
    function fromThisSite(http) {
        var headers = http.request.headers;
        var host = String(headers.host || "").toLowerCase();
        if (!host)
            return false;
        var origin = headers.origin;
        if (origin !== undefined && origin !== null && String(origin).length)
            return hostOf(origin) === host;
        return hostOf(headers.referer) === host;
    }

    function start(http, code, message) {
        http.response.code = code;
        http.response.message = message;
        http.response.content_type = "text/html";
        http.response.charset = "UTF-8";
        http.response.headers.cache_control = "no-store";
    }

    var LINKS = [["/", "Home"], ["/messages", "Messages"], ["/accounts", "Accounts"], ["/contacts", "Contacts"],
                 ["/rules", "Rules"], ["/profiles", "Profiles"], ["/password", "Password"]];
    var ADMINISTRATOR_LINKS = [["/users", "Users"], ["/admin/users", "Export/import"]];

    function nav(session) {
        var out = ["<nav id='nav'>"];
        var links = LINKS.concat(session.user && session.administrator ? ADMINISTRATOR_LINKS : []);
        for (var i = 0; i < links.length; i++)
            out.push("<a href='" + links[i][0] + "'>" + links[i][1] + "</a> ");
        if (session.user)
            out.push("<form method='post' action='/signoff' class='inline'><span class='who'>" + text(session.user) +
                     "</span> <button>Sign off</button></form>");
        out.push("</nav>");
        return out.join("");
    }

    // A warning on every page an administrator sees while the
    // administrator's password is still the built-in one (the user store
    // keeps "/module/users/builtin_password" up to date); "" otherwise.
    // Other users are not told.
    function builtInPasswordBanner(session) {
        if (session.administrator !== true || new Config("/module/users/builtin_password").value !== true)
            return "";
        return "<p id='builtin-password' class='error'>The administrator's password is still the built-in one, " +
               "which anyone can look up: change it on the <a href='/password'>Password</a> page.</p>";
    }

    // Writes a whole page: the frame around the body's HTML.
    function page(http, session, code, title, body) {
        start(http, code, code === 200 ? "OK" : code === 400 ? "Bad Request" : code === 403 ? "Forbidden" :
                          code === 404 ? "Not Found" : code === 405 ? "Method Not Allowed" : "Error");
        http.response.write("<!DOCTYPE html><html><head><meta charset='utf-8'>",
                            "<meta name='viewport' content='width=device-width, initial-scale=1'>",
                            "<title>", text(title), " - Quelvane</title>",
                            "<link rel='stylesheet' href='/site.css'></head><body>", nav(session),
                            "<main>", builtInPasswordBanner(session), "<h1 id='title'>", text(title), "</h1>", body,
                            "</main></body></html>");
    }

    // The message line of a page ("" without one).
    function notice(message, failed) {
        return message ? "<p id='message' class='" + (failed ? "error" : "done") + "'>" + text(message) + "</p>" : "";
    }

    // 401 without a sign-on (a browser then asks for name and password);
    // true when the request was answered.
    function needsUser(http, session) {
        if (session.user)
            return false;
        start(http, 401, "Unauthorized");
        http.response.write("<!DOCTYPE html><html><head><title>Sign on</title></head><body>",
                            "<p>Please sign on.</p></body></html>");
        return true;
    }

    function needsAdministrator(http, session) {
        if (needsUser(http, session))
            return true;
        if (session.administrator)
            return false;
        page(http, session, 403, "Not allowed", "<p>For administrators only.</p>");
        return true;
    }

    // The check of a request that may change state: GET and HEAD pass
    // (they change nothing); any other method must come from this site's
    // own page, else the answer is 403 and nothing is read or changed.
    // True when the request was answered.
    function forged(http, session) {
        var method = String(http.request.method);
        if (method === "GET" || method === "HEAD")
            return false;
        if (method === "POST" && fromThisSite(http))
            return false;
        start(http, 403, "Forbidden");
        http.response.write("<!DOCTYPE html><html><head><title>Refused</title></head><body>",
                            "<p id='message'>Changes are made from this site's own pages only.</p>",
                            "<p><a href='/'>Home</a></p></body></html>");
        return true;
    }

    // 405 for a page that changes state on POST only.
    function postOnly(http, session) {
        if (String(http.request.method) === "POST")
            return false;
        http.response.headers.allow = "POST";
        page(http, session, 405, "Not allowed", "<p>This address takes a form posted from its page.</p>");
        return true;
    }

    function notFound(http, session) {
        page(http, session, 404, "Not found",
             "<p id='message'>There is no page at " + text(http.request.path) + ".</p><p><a href='/'>Home</a></p>");
    }

    // A handler serves its own path only (the engine hands it every path
    // that starts with it): any other answers 404. True when answered.
    function elsewhere(http, session, path) {
        if (String(http.request.path) === path)
            return false;
        notFound(http, session);
        return true;
    }

    // What every page does first: a path not its own answers 404, a
    // request without a sign-on 401 (or, for administrators' pages, 403
    // for other users), a forged one 403. True when the request was
    // answered; false when the page goes on with it.
    function gate(http, session, path, administrators) {
        return elsewhere(http, session, path) ||
               (administrators ? needsAdministrator(http, session) : needsUser(http, session)) ||
               forged(http, session);
    }

    // The form fields of a POST ({} when there are none).
    function form(http) {
        return http.request.formdata() || {};
    }

    // Table helpers.
    function cell(value) {
        return "<td>" + text(value) + "</td>";
    }
    // A table of the rows (HTML) under the headings, or only the sentence
    // for none ("No contacts yet.") when there are no rows.
    function table(id, headings, rows, none) {
        if (!rows.length)
            return "<p id='no-" + id + "'>" + text(none) + "</p>";
        return "<table id='" + id + "'><tr class='head'>" + headings.map(function (h) { return "<th>" + text(h) + "</th>"; })
                   .join("") + "</tr>" + rows.join("") + "</table>";
    }
    // An account's incidents: a routine success (level 1) is no failure,
    // a level of FAILURE_LEVEL and above is.
    var FAILURE_LEVEL = 3;
    // The account types that fetch on a schedule: their first fetch comes
    // a minute or so after the account is added or activated.
    var FETCHES = {POP3: true, IMAP: true, NNTP: true, RSS: true};
    function incidentClass(incident) {
        return incident.level >= FAILURE_LEVEL ? "failed" : incident.level > 1 ? "warning" : "ok";
    }
    function incidentText(incident) {
        var state = incident.level >= FAILURE_LEVEL ? "Failed: " : incident.level > 1 ? "Warning: " : "";
        return state + incident.subject + " (" + incident.time +
               (incident.count > 1 ? ", " + incident.count + " times" : "") + ")";
    }
    // The latest incident of an account and whether it failed, as a table
    // cell; an active account without one says what comes.
    function lastIncidentCell(account) {
        var incident = account.incident(0);
        if (incident)
            return "<td class='last " + incidentClass(incident) + "'>" + text(incidentText(incident)) + "</td>";
        if (account.inactive)
            return "<td class='last'></td>";
        return "<td class='last'>" + (FETCHES[account.account_type] && account.receives
                                          ? "Not run yet: the first fetch comes within a minute or so."
                                          : "Nothing reported yet.") + "</td>";
    }

    // What a form field is for, shown beside it.
    function help(what) {
        return what ? "<small class='help'>" + text(what) + "</small>" : "";
    }
    function hidden(name, value) {
        return "<input type='hidden' name='" + text(name) + "' value='" + text(value) + "'>";
    }
    function field(label, name, value, more) {
        return "<label>" + text(label) + " <input name='" + text(name) + "' value='" + text(value) + "'" +
               (more || "") + "></label> ";
    }
    // A field of several lines, its text with its line breaks (the line
    // break after the start tag is not part of the text, so that a text
    // that begins with one keeps it).
    function area(label, name, value, more) {
        return "<label>" + text(label) + " <textarea name='" + text(name) + "' rows='3'" + (more || "") + ">\n" +
               text(value) + "</textarea></label> ";
    }
    function check(label, name, on) {
        return "<label><input type='checkbox' name='" + text(name) + "' value='1'" + (on ? " checked" : "") + "> " +
               text(label) + "</label> ";
    }

    // A text as a key: its UTF-16 units, four hex digits each, so that a
    // form or a link gives back any text as it was (line breaks, or half a
    // character stored by an earlier import). The pages build one for each
    // field of each record they list: a unit's digits are looked up (below
    // 256 all four, else two for each byte).
    var HEX2 = [], HEX4 = [];
    for (var b = 0; b < 256; b++) {
        HEX2.push((b < 16 ? "0" : "") + b.toString(16));
        HEX4.push("00" + HEX2[b]);
    }
    function keyOf(value) {
        if (typeof value !== "string")
            value = String(value);
        var out = "";
        for (var i = 0, n = value.length; i < n; i++) {
            var c = value.charCodeAt(i);
            out += c < 256 ? HEX4[c] : HEX2[c >> 8] + HEX2[c & 255];
        }
        return out;
    }
    // The text of a key, null when it is none; most: the longest text it
    // may name (any length when not given).
    function ofKey(key, most) {
        key = String(key);
        if (key.length % 4 || (most !== undefined && key.length > 4 * most) || !/^[0-9a-f]*$/i.test(key))
            return null;
        var out = "";
        for (var i = 0; i < key.length; i += 4)
            out += String.fromCharCode(parseInt(key.substr(i, 4), 16));
        return out;
    }

    // A value in a link to a page of this site: escaped as UTF-8, in which
    // the pages read their query, so that the link gives back any name as
    // it was (url_encode escapes the low byte of each character: "Jos\u00e9"
    // would come back as "Jos"). Half a surrogate pair, which UTF-8 cannot
    // hold, goes as U+FFFD, as a browser sends it in a form.
    function queryValue(value) {
        return encodeURIComponent(String(value).replace(/[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g,
                                                        function (c) { return c.length === 2 ? c : "\ufffd"; }));
    }

    // The characters of 8-bit text that holds UTF-8, as a class gives it a
    // byte to a character (a rule's sender address): each well-formed UTF-8
    // character read as one, any other byte left as the Latin-1 character
    // of its value (what earlier builds stored), as the Address class reads
    // the same text.
    var UTF8_CHAR = /[\u00c2-\u00df][\u0080-\u00bf]|[\u00e0-\u00ef][\u0080-\u00bf]{2}|[\u00f0-\u00f4][\u0080-\u00bf]{3}/g;
    function utf8Text(bytes) {
        return String(bytes).replace(UTF8_CHAR, function (s) {
            var n = s.length, c = s.charCodeAt(0) & (n === 2 ? 0x1f : n === 3 ? 0x0f : 0x07);
            for (var i = 1; i < n; i++)
                c = c << 6 | (s.charCodeAt(i) & 0x3f);
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            if ((n === 3 && c < 0x800) || (n === 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c < 0xe000))
                return s;
            return String.fromCodePoint(c);
        });
    }

    // A text with its line breaks as LF alone (a browser sends CR LF, and
    // reads a lone CR of the page as a line break).
    function lines(value) {
        value = String(value || "");
        return value.indexOf("\r") < 0 ? value : value.replace(/\r\n?/g, "\n");
    }

    // A page acts on what it showed: a record's change form holds, beside
    // each field it edits, what the page showed in it ("shown_<field>", the
    // key of that value: shownFields()), and a save stores only what the
    // user changed from it (changes()).
    var SHOWN = "shown_";

    // The hidden fields of what a form's fields show: for each field, the
    // key of the value the page shows for what is stored (stored[i], or
    // without stored the field's own stored); in a refused form shown
    // again (refused: its posted fields), what that form had shown.
    //   fields  [{name}], as changes() takes them: names of the page's
    //           own, with nothing in them to escape (nor in a key)
    // A list's page writes these for each record it lists.
    function shownFields(fields, stored, refused) {
        var out = "";
        for (var i = 0; i < fields.length; i++) {
            var name = fields[i].name, was = refused ? refused[SHOWN + name] : undefined;
            out += was !== undefined ? hidden(SHOWN + name, was)
                                     : "<input type='hidden' name='" + SHOWN + name + "' value='" +
                                       keyOf(stored ? stored[i] : fields[i].stored) + "'>";
        }
        return out;
    }

    // A value of a field as the browser sends it back from the page: a
    // field of one line drops line breaks, one of several lines sends each
    // as a line break, a tick box "1" when ticked and nothing when not; a
    // field's own sent() where the page shows a value otherwise (a select).
    function sent(field, value) {
        value = value === undefined || value === null ? "" : String(value);
        if (field.sent)
            return field.sent(value);
        if (field.check)
            return value.length ? "1" : "";
        if (field.area)
            return lines(value);
        return value.indexOf("\n") < 0 && value.indexOf("\r") < 0 ? value : value.replace(/[\r\n]/g, "");
    }

    // A value of a field in words, for a reason.
    function said(field, value) {
        if (field.said)
            return field.said(value);
        if (field.check)
            return sent(field, value) ? "ticked" : "not ticked";
        return value.length ? "\u201c" + value + "\u201d" : "empty";
    }

    // The fields a save of a record's change form stores: those the user
    // changed from what the form showed that differ from what is stored
    // now (a form without what it showed, an earlier page's or a new
    // record's, showed what is stored now); what changed elsewhere since
    // the page was shown stays. A field changed both in the form and
    // elsewhere, each its own way, refuses the save: f, the posted fields,
    // then holds the user's changes over the record as it is now, so that
    // the form shown again from it stores them when saved again.
    //   fields  what the form edits: [{name, label, stored: the value the
    //           page shows for what is stored now (a tick box "1" or ""),
    //           area: a field of several lines, check: a tick box, sent,
    //           said: as above where the field's own, most: the longest
    //           value the store holds}]
    //   what    the record, in the reason ("the contact")
    // Returns {<name>: true} of the fields to store.
    function changes(fields, f, what) {
        var out = {}, typed = [], both = [], i, stored;
        for (i = 0; i < fields.length; i++) {
            // What the form showed; most often what is stored now, whose
            // key needs no reading.
            var x = fields[i], key = f[SHOWN + x.name];
            stored = String(x.stored);
            var was = key === undefined || String(key) === keyOf(stored) ? stored : ofKey(key, x.most);
            if (was === null)
                throw "the form is not as the page wrote it: open the page again";
            var value = sent(x, f[x.name]), now = sent(x, stored), then = was === stored ? now : sent(x, was);
            typed[i] = value !== then;
            if (typed[i] && value !== now) {
                out[x.name] = true;
                if (now !== then)
                    both.push(x.label + " is now " + said(x, stored));
            }
        }
        if (both.length) {
            for (i = 0; i < fields.length; i++) {
                stored = String(fields[i].stored);
                if (!typed[i])
                    f[fields[i].name] = stored;
                f[SHOWN + fields[i].name] = keyOf(stored);
            }
            throw what + " changed meanwhile: " + both.join(", ") +
                  ". The form shows it as it is now with your changes: save it again to store them";
        }
        return out;
    }
    // What a request does to a page: a POST runs work(), whose result is
    // the page's message, and an error it throws answers 400 "Not done:
    // <error>"; any other method changes nothing.
    function posted(http, work) {
        if (http.request.method !== "POST")
            return {code: 200, message: ""};
        try {
            return {code: 200, message: work()};
        } catch (e) {
            return {code: 400, message: "Not done: " + e};
        }
    }

    // Whether a posted deletion (or another change that cannot be undone)
    // was confirmed: the form's fields again with "confirm=yes". Without
    // it the answer is a page that asks the question, with a button that
    // posts the same fields confirmed and a link back (to back, else the
    // action); true when the request goes on.
    function confirmed(http, session, f, action, title, question, label, back) {
        if (String(f.confirm || "") === "yes")
            return true;
        var fields = {};
        for (var k in f)
            fields[k] = f[k];
        fields.confirm = "yes";
        page(http, session, 200, title, "<p id='question'>" + text(question) + "</p>" +
             button(action, fields, label, "confirm") + " <a id='cancel' href='" + text(back || action) + "'>Cancel</a>");
        return false;
    }

    // A new password has PASSWORD_MIN to PASSWORD_MAX characters (UTF-16
    // units: the user store's limit, so that every password set signs on)
    // and is not the built-in administrator password every installation
    // starts with. The first problem with a password typed twice, "" when
    // it has none. The fields take any length: a longer password is refused
    // with the reason, never cut by the browser.
    var PASSWORD_MIN = 8;
    var PASSWORD_MAX = 256;
    var BUILT_IN_PASSWORD = "quarzelpinbow";
    function newPasswordProblem(password, again) {
        if (!password.length)
            return "the new password is empty";
        if (password !== again)
            return "the two new passwords differ";
        if (password.length < PASSWORD_MIN)
            return "the new password is shorter than " + PASSWORD_MIN + " characters";
        if (password.length > PASSWORD_MAX)
            return "the new password is longer than " + PASSWORD_MAX + " characters";
        if (password === BUILT_IN_PASSWORD)
            return "the new password is the built-in one, which anyone can look up: choose another";
        return "";
    }

    // The names of the session user's stored files: an uploaded file is
    // one whose name was not among them before the form was read.
    function storedFiles() {
        var names = {};
        for (var file = File.first(); file; ) {
            names[String(file.file)] = true;
            var next = file.next();
            file.done();
            file = next;
        }
        return names;
    }

    function button(action, fields, label, cls) {
        var out = ["<form method='post' action='", text(action), "' class='inline", cls ? " " + cls : "", "'>"];
        for (var k in fields)
            out.push(hidden(k, fields[k]));
        out.push("<button>", text(label), "</button></form>");
        return out.join("");
    }

    return Object.freeze({text: text, fromThisSite: fromThisSite, page: page, notice: notice, needsUser: needsUser,
                          needsAdministrator: needsAdministrator, forged: forged, postOnly: postOnly,
                          notFound: notFound, elsewhere: elsewhere, gate: gate, form: form, cell: cell, table: table,
                          help: help, incidentClass: incidentClass, incidentText: incidentText,
                          lastIncidentCell: lastIncidentCell, hidden: hidden, field: field, area: area, check: check, button: button,
                          keyOf: keyOf, ofKey: ofKey, queryValue: queryValue, utf8Text: utf8Text, lines: lines,
                          shownFields: shownFields, changes: changes,
                          confirmed: confirmed, posted: posted, PASSWORD_MIN: PASSWORD_MIN,
                          PASSWORD_MAX: PASSWORD_MAX, newPasswordProblem: newPasswordProblem,
                          storedFiles: storedFiles});
})();
globalThis.Site = Site;

var STYLE = [
    "*{box-sizing:border-box}",
    "body{font-family:sans-serif;margin:0;line-height:1.4;color:#222;background:#fafafa}",
    "nav{background:#234;padding:.4em .6em;display:flex;flex-wrap:wrap;align-items:center;gap:.2em .6em}",
    "nav a{color:#fff;text-decoration:none}nav .who{color:#cde}nav button{font-size:.9em}",
    "main{padding:.6em;max-width:60em}h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.2em}",
    "main,td,li,p,label{overflow-wrap:anywhere}",
    "table{border-collapse:collapse;width:100%}",
    "td,th{border-bottom:1px solid #ddd;padding:.25em .4em;text-align:left;vertical-align:top}",
    "form.inline{display:inline}label{display:inline-block;margin:.15em .4em .15em 0;max-width:100%}",
    "input,select,button,textarea{font-size:1em;max-width:100%}fieldset{border:1px solid #ccc;margin:.5em 0;min-width:0}",
    "small.help{display:block;color:#555;font-size:.85em}",
    ".error{color:#a00;font-weight:bold}.done{color:#060}.failed{color:#a00}.warning{color:#850}",
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#fff;padding:.5em}img{max-width:100%}",
    // A phone: every table row is a block of its cells, one under the other.
    "@media (max-width:40em){table,tbody,tr,td{display:block;width:auto}th,tr.head{display:none}",
    "tr{border-bottom:1px solid #bbb;padding:.3em 0}td{border:none;padding:.1em 0}td:empty{display:none}}"
].join("\n");

function siteStyle(http, session) {
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/css";
    http.response.charset = "UTF-8";
    http.response.write(STYLE);
}

// POST signs the session off and answers a page that says so, with a link
// to sign on again. The next request the browser sends with the credentials
// it remembers is asked for them again (the engine answers the sign-off's
// session so), and the page says what else ends the sign-on.
function signOff(http, session) {
    if (Site.forged(http, session) || Site.postOnly(http, session))
        return;
    if (session.user)
        session.signOff();
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/html";
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    http.response.write("<!DOCTYPE html><html><head><meta charset='utf-8'>",
                        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
                        "<title>Signed off - Quelvane</title><link rel='stylesheet' href='/site.css'></head><body>",
                        "<main><h1 id='title'>Signed off</h1><p id='message'>You are signed off.</p>",
                        "<p id='next'>The next page asks for a name and password again. On a computer that others ",
                        "use, close the browser as well: until it is closed, it may fill in the password it ",
                        "remembers.</p>",
                        "<p><a id='signon' href='/'>Sign on again</a></p></main></body></html>");
}

new HTTPHandler("", "/site.css", siteStyle);
new HTTPHandler("", "/signoff", signOff);
