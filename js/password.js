// The password page "/password": an administrator changes their own
// password (the current one, the new one twice) and sets the password of
// another user, chosen among the existing users (the new one twice).
//   POST /password  op=own (old, new, again) | op=user (user, new, again)
// The user store's records are reached by administrators only: a user who
// is no administrator is told on the page, before any form, that an
// administrator sets passwords, and a form such a user posts anyway
// changes nothing, their session included.
// A new password follows the site's rule (Site.newPasswordProblem).

var ASK_AN_ADMINISTRATOR = "passwords are changed by an administrator: please ask one";

// The names of the users other than the one given, in the store's order.
function otherUsers(own) {
    var names = [];
    for (var user = User.first(); user; ) {
        var name = String(user.name);
        if (name !== own)
            names.push(name);
        var next = user.next();
        user.done();
        user = next;
    }
    return names;
}

function passwordFields() {
    return "<label>New password (" + Site.PASSWORD_MIN + " to " + Site.PASSWORD_MAX + " characters) " +
           "<input type='password' name='new' minlength='" + Site.PASSWORD_MIN + "' autocomplete='new-password'>" +
           "</label> " +
           "<label>New password again <input type='password' name='again' autocomplete='new-password'></label> ";
}

// The forms; administrator and others as they were before the request's
// change.
function passwordForms(administrator, others) {
    if (!administrator)
        return "<p id='ask'>" + Site.text("Passwords are changed by an administrator: please ask one.") + "</p>";
    var out = ["<h2>Your password</h2><form method='post' action='/password' id='own'>", Site.hidden("op", "own"),
               "<label>Current password <input type='password' name='old' autocomplete='current-password'></label> ",
               passwordFields(), "<button>Change</button></form>"];
    out.push("<h2>Another user's password</h2>");
    if (!others.length) {
        out.push("<p id='no-users'>There is no other user yet.</p>");
    } else {
        out.push("<form method='post' action='/password' id='user'>", Site.hidden("op", "user"),
                 "<label>User <select name='user'>");
        others.forEach(function (name) {
            out.push("<option value='", Site.text(name), "'>", Site.text(name), "</option>");
        });
        out.push("</select></label> ", passwordFields(), "<button>Set</button></form>");
    }
    return out.join("");
}

// Sets the password of the user through the User class; the user must
// exist.
function setPassword(name, password) {
    var user = name.length ? User.find(name) : null;
    if (!user)
        throw "no such user: " + name;
    user.password = password;
    user.done(User.COMMIT);
}

function work(f, session) {
    // Nothing of the form is looked at, nor the session touched, for a
    // user who may not change passwords.
    if (!session.administrator)
        throw ASK_AN_ADMINISTRATOR;
    if (f.op !== "own" && f.op !== "user")
        throw "unknown operation";
    var password = String(f["new"] || "");
    var problem = Site.newPasswordProblem(password, String(f.again || ""));
    if (problem)
        throw problem;
    if (f.op === "own") {
        // The current password is checked by signing on again: a wrong one
        // leaves the session signed on as it was, and is counted like any
        // failed sign-on of the name; after repeated ones it is not checked
        // until the delay has passed, and the page says so.
        var own = String(session.user);
        var wait = session.signOnDelay(own);
        if (wait > 0)
            throw "the current password is not checked now: after repeated failed attempts, try again in " + wait +
                  (wait === 1 ? " second" : " seconds");
        if (!session.signOn(own, String(f.old || "")))
            throw "the current password is wrong";
        setPassword(String(session.user), password);
        return "Your password is changed.";
    }
    var name = String(f.user || "");
    setPassword(name, password);
    return "The password of " + name + " is set.";
}

function passwordPage(http, session) {
    if (Site.gate(http, session, "/password"))
        return;
    var administrator = session.administrator === true;
    var others = administrator ? otherUsers(String(session.user)) : [];
    var r = Site.posted(http, function () { return work(Site.form(http), session); });
    Site.page(http, session, r.code, "Password",
              Site.notice(r.message, r.code !== 200) + passwordForms(administrator, others));
}

new HTTPHandler("", "/password", passwordPage);
