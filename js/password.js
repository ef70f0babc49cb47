// The password page "/password": the signed-on user changes their own
// password (the current one, the new one twice); an administrator also
// sets another user's password (the user's name, the new one twice).
//   POST /password  op=own (old, new, again) | op=user (user, new, again)
// The user store's records are reached by administrators only, so a user
// who is no administrator is told to ask one.

function text(value) {
    return Site.text(value);
}

function passwordForms(session) {
    var out = ["<h2>Your password</h2><form method='post' action='/password' id='own'>", Site.hidden("op", "own"),
               "<label>Current password <input type='password' name='old' autocomplete='current-password'></label> ",
               "<label>New password <input type='password' name='new' autocomplete='new-password'></label> ",
               "<label>New password again <input type='password' name='again' autocomplete='new-password'></label> ",
               "<button>Change</button></form>"];
    if (session.administrator)
        out.push("<h2>Another user's password</h2><form method='post' action='/password' id='user'>",
                 Site.hidden("op", "user"), Site.field("User", "user", ""),
                 "<label>New password <input type='password' name='new' autocomplete='new-password'></label> ",
                 "<label>New password again <input type='password' name='again' autocomplete='new-password'>",
                 "</label> <button>Set</button></form>");
    return out.join("");
}

function setPassword(name, password) {
    var user = User.find(name);
    if (!user)
        throw "no such user: " + name;
    user.password = password;
    user.done(User.COMMIT);
}

function work(f, session) {
    var password = String(f["new"] || "");
    if (!password.length)
        throw "the new password is empty";
    if (password !== String(f.again || ""))
        throw "the two new passwords differ";
    if (f.op === "own") {
        if (!session.signOn(String(session.user), String(f.old || "")))
            throw "the current password is wrong";
        if (!session.administrator)
            throw "passwords are changed by an administrator: please ask one";
        setPassword(String(session.user), password);
        return "Your password is changed.";
    }
    if (f.op === "user") {
        if (!session.administrator)
            throw "for administrators only";
        setPassword(String(f.user || ""), password);
        return "The password of " + f.user + " is set.";
    }
    throw "unknown operation";
}

function passwordPage(http, session) {
    if (Site.gate(http, session, "/password"))
        return;
    var r = Site.posted(http, function () { return work(Site.form(http), session); });
    Site.page(http, session, r.code, "Password", Site.notice(r.message, r.code !== 200) + passwordForms(session));
}

new HTTPHandler("", "/password", passwordPage);
