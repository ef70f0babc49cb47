// The administrators' users page "/users": every user with their rights,
// state and last sign-on, a link to their accounts, and the forms to add a
// user, set a user's password, give or take administrator rights,
// activate or deactivate a user and delete one (after a confirmation).
//   GET  /users
//   POST /users  op=add (name, comment, password, again, administrator)
//                | op=password (name, password, again)
//                | op=administrator|plain|activate|deactivate|delete (name)
// A user who is no administrator gets 403. The signed-on administrator
// cannot delete, deactivate or take the rights of their own user, and no
// change leaves the installation without an active administrator (the
// user store refuses it, whoever asks: the page shows its reason). Deleting
// a user stops their accounts; their records stay under the name, which a
// new user is then refused (with the reason). A refused form comes back
// with what was typed (never a password) and the reason beside it; so does
// a new user's name that could not sign on (one holding a ":") or that is
// longer than the user store keeps.

function text(value) {
    return Site.text(value);
}

// The problem with a new password typed twice ("" when there is none).
function passwordProblem(f) {
    return Site.newPasswordProblem(String(f.password || ""), String(f.again || ""));
}

function passwordFields() {
    return "<label>Password <input type='password' name='password' autocomplete='new-password'></label> " +
           "<label>Password again <input type='password' name='again' autocomplete='new-password'></label> " +
           Site.help(Site.PASSWORD_MIN + " to " + Site.PASSWORD_MAX + " characters; the user signs on with it.");
}

// A refused form's reason, shown beside it (failure.shown then tells that
// it was).
function refusal(failure, form) {
    if (!failure || failure.form !== form)
        return "";
    failure.shown = true;
    return Site.notice(failure.message, true);
}

function userRow(user, self, failure) {
    var name = String(user.name);
    var mine = name === String(self);
    var cells = Site.cell(name) + Site.cell(user.comment) + Site.cell(user.administrator ? "administrator" : "user") +
                Site.cell(user.inactive ? "inactive" : "active") +
                Site.cell(user.last_logon ? "signed on " + user.last_logon : "never signed on") +
                "<td><a class='accounts' href='/accounts?user=" + text(Site.queryValue(name)) + "'>Accounts</a></td>";
    var actions = "<details" + (failure && failure.form === "password " + name ? " open" : "") +
                  "><summary>Set the password</summary>" + refusal(failure, "password " + name) +
                  "<form method='post' action='/users' class='password'>" + Site.hidden("op", "password") +
                  Site.hidden("name", name) + passwordFields() + "<button>Set</button></form></details>";
    if (!mine)
        actions += Site.button("/users", {op: user.administrator ? "plain" : "administrator", name: name},
                               user.administrator ? "Take administrator rights" : "Make administrator") + " " +
                   Site.button("/users", {op: user.inactive ? "activate" : "deactivate", name: name},
                               user.inactive ? "Activate" : "Deactivate") + " " +
                   Site.button("/users", {op: "delete", name: name}, "Delete", "delete");
    return "<tr class='user'>" + cells + "<td>" + actions + "</td></tr>";
}

function usersPage(http, session, code, message, failure, f) {
    var rows = [];
    for (var user = User.first(); user; ) {
        rows.push(userRow(user, session.user, failure));
        var next = user.next();
        user.done();
        user = next;
    }
    var typed = failure && failure.form === "add" ? f : {};
    var adding = refusal(failure, "add");
    Site.page(http, session, code, "Users",
              (failure && failure.shown ? "" : Site.notice(message, code !== 200)) +
              Site.table("users", ["User", "Comment", "Rights", "State", "Last sign-on", "", ""], rows,
                         "No users yet.") +
              "<h2>New user</h2>" + adding +
              "<form method='post' action='/users' id='add'>" + Site.hidden("op", "add") +
              "<label>Name * <input name='name' value='" + text(typed.name) + "' required>" +
              Site.help("The name the user signs on with: at most " + NAME_MAX + " characters, without " +
                        "\u201c:\u201d.") + "</label> " +
              "<label>Comment <input name='comment' value='" + text(typed.comment) + "'>" +
              Site.help("A note, such as who the user is.") + "</label><br>" + passwordFields() + "<br>" +
              Site.check("Administrator (sees every user and sets their passwords)", "administrator",
                         typed.administrator) +
              "<button>Add</button></form>");
}

// Commits or deletes the held user; a change the store refuses (one that
// would leave no active administrator) is thrown as its reason.
function finish(held, how) {
    try {
        held.done(how);
    } catch (e) {
        throw e && e.message !== undefined ? e.message : e;
    }
}

// The held user the form names; throws when there is none.
function named(f) {
    var user = User.find(String(f.name || ""));
    if (!user)
        throw "no such user: " + (f.name || "");
    return user;
}

// The longest name a user has, in characters (the user store's limit).
var NAME_MAX = 63;

// Why a new user could not be given the name, "" when they can: a user
// signs on with it, and a browser sends the name and the password joined
// by a ":" (Basic sign-on), so a name that holds one never signs on.
function nameProblem(name) {
    if (!name.length)
        return "the user needs a name";
    if (name.length > NAME_MAX)
        return "the name is too long: a user's name has at most " + NAME_MAX + " characters";
    if (name.indexOf(":") >= 0)
        return "the name cannot hold \u201c:\u201d: a browser's sign-on sends the name and the password joined " +
               "by one, so the user could never sign on";
    return "";
}

function work(f, session) {
    var name = String(f.name || "");
    if (f.op === "add") {
        var unusable = nameProblem(name);
        if (unusable)
            throw unusable;
        var problem = passwordProblem(f);
        if (problem)
            throw problem;
        var made = User.create(name);
        if (!made)
            throw "the user " + name + " exists already";
        if (String(made.name) !== name) {
            made.done(User.ABANDON);
            throw "the name is too long";
        }
        made.comment = String(f.comment || "");
        if (String(made.comment || "") !== String(f.comment || "")) {
            made.done(User.ABANDON);
            throw "the comment is too long";
        }
        made.administrator = !!f.administrator;
        // Refused while a deleted user's records remain under the name.
        finish(made, User.COMMIT);
        // The password is stored at once on the user's record.
        var stored = User.find(name);
        if (!stored)
            throw "the user " + name + " was not stored";
        try {
            stored.password = String(f.password);
            stored.done(User.COMMIT);
        } catch (e) {
            // No user is left behind without the password asked for.
            stored.done(User.DELETE);
            throw e;
        }
        return "User " + name + " added.";
    }
    if (f.op === "password") {
        var wrong = passwordProblem(f);
        if (wrong)
            throw wrong;
        var user = named(f);
        user.password = String(f.password);
        user.done(User.COMMIT);
        return "The password of " + name + " is set.";
    }
    if (name === String(session.user) && f.op !== "activate")
        throw "you cannot do that to the user you are signed on as";
    var held = named(f);
    if (f.op === "delete") {
        finish(held, User.DELETE);
        return "User " + name + " deleted.";
    }
    if (f.op === "administrator" || f.op === "plain") {
        held.administrator = f.op === "administrator";
        finish(held, User.COMMIT);
        return f.op === "administrator" ? name + " is an administrator." : name + " is no administrator.";
    }
    if (f.op === "activate" || f.op === "deactivate") {
        held.inactive = f.op === "deactivate";
        if (f.op === "activate")
            held.failed_logons = 0;
        finish(held, User.COMMIT);
        return f.op === "activate" ? "User " + name + " activated." : "User " + name + " deactivated.";
    }
    held.done(User.ABANDON);
    throw "unknown operation";
}

function users(http, session) {
    if (Site.gate(http, session, "/users", true))
        return;
    var f = Site.form(http);
    if (http.request.method === "POST" && f.op === "delete" &&
        !Site.confirmed(http, session, f, "/users", "Delete a user",
                        "Delete the user " + f.name + "? They can no longer sign on. Their accounts stop at " +
                        "once; their mail, accounts and contacts are not deleted with them: they stay stored " +
                        "under the name " + f.name + ", which therefore cannot be given to a new user.",
                        "Delete"))
        return;
    var r = Site.posted(http, function () { return work(f, session); });
    var failure = null;
    if (r.code !== 200 && (f.op === "add" || f.op === "password"))
        failure = {form: f.op === "add" ? "add" : "password " + String(f.name || ""), message: r.message};
    usersPage(http, session, r.code, r.message, failure, f);
}

new HTTPHandler("", "/users", users);
