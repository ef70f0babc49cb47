// What the pages of the default site share, as the global object "Site":
// escaping, the page frame (one navigation bar, the style sheet, sign-off),
// the answers for a missing sign-on, a missing right and an unknown path,
// and the one check every state-changing request passes.
//
// State changes only on POST, and only from this site's own pages: the
// request's Origin (when the server shows it to scripts), else its Referer,
// must name the host the request was sent to. A form that another site's
// page submits (with the browser's cached Basic credentials) carries that
// site's origin, or no Referer at all, and is refused with 403 before
// anything is read or changed.
//
// The style sheet is served at "/site.css"; "/signoff" ends the session.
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

    function nav(session) {
        var out = ["<nav id='nav'>"];
        for (var i = 0; i < LINKS.length; i++)
            out.push("<a href='" + LINKS[i][0] + "'>" + LINKS[i][1] + "</a> ");
        if (session.user && session.administrator)
            out.push("<a href='/admin/users'>Export/import</a> ");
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
    function hidden(name, value) {
        return "<input type='hidden' name='" + text(name) + "' value='" + text(value) + "'>";
    }
    function field(label, name, value, more) {
        return "<label>" + text(label) + " <input name='" + text(name) + "' value='" + text(value) + "'" +
               (more || "") + "></label> ";
    }
    function check(label, name, on) {
        return "<label><input type='checkbox' name='" + text(name) + "' value='1'" + (on ? " checked" : "") + "> " +
               text(label) + "</label> ";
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

    function button(action, fields, label, cls) {
        var out = ["<form method='post' action='", text(action), "' class='inline", cls ? " " + cls : "", "'>"];
        for (var k in fields)
            out.push(hidden(k, fields[k]));
        out.push("<button>", text(label), "</button></form>");
        return out.join("");
    }

    return Object.freeze({text: text, fromThisSite: fromThisSite, page: page, notice: notice, needsUser: needsUser,
                          needsAdministrator: needsAdministrator, forged: forged, postOnly: postOnly,
                          notFound: notFound, elsewhere: elsewhere, gate: gate, form: form, cell: cell, hidden: hidden, field: field, check: check,
                          button: button, posted: posted});
})();
globalThis.Site = Site;

var STYLE = [
    "body{font-family:sans-serif;margin:0;line-height:1.4;color:#222;background:#fafafa}",
    "nav{background:#234;padding:.4em .6em}nav a{color:#fff;margin-right:.6em;text-decoration:none}",
    "nav .who{color:#cde}nav button{font-size:.9em}",
    "main{padding:.6em;max-width:60em}h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.2em}",
    "table{border-collapse:collapse;width:100%;display:block;overflow-x:auto}",
    "td,th{border-bottom:1px solid #ddd;padding:.25em .4em;text-align:left;vertical-align:top}",
    "form.inline{display:inline}label{display:inline-block;margin:.15em .4em .15em 0}",
    "input,select,button{font-size:1em;max-width:100%}fieldset{border:1px solid #ccc;margin:.5em 0}",
    ".error{color:#a00;font-weight:bold}.done{color:#060}pre{white-space:pre-wrap;background:#fff;padding:.5em}"
].join("\n");

function siteStyle(http, session) {
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/css";
    http.response.charset = "UTF-8";
    http.response.write(STYLE);
}

// POST ends the session; the browser's cached Basic credentials would sign
// a new one on at the next request, so the page answers 401, which makes
// the browser forget them.
function signOff(http, session) {
    if (Site.forged(http, session) || Site.postOnly(http, session))
        return;
    if (session.user)
        session.signOff();
    http.response.code = 401;
    http.response.message = "Unauthorized";
    http.response.content_type = "text/html";
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    http.response.write("<!DOCTYPE html><html><head><title>Signed off</title>",
                        "<link rel='stylesheet' href='/site.css'></head><body><main>",
                        "<p id='message'>You are signed off.</p><p><a href='/'>Sign on again</a></p></main>",
                        "</body></html>");
}

new HTTPHandler("", "/site.css", siteStyle);
new HTTPHandler("", "/signoff", signOff);
