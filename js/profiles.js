// The profiles page "/profiles": the signed-on user's profiles, each a
// named set of accounts and rules; applying one makes exactly its accounts
// and rules active and every other one inactive.
//   GET  /profiles   the list with each profile's elements, and the forms
//   POST /profiles   op=add (name, comment), op=element (name, what: an
//                    account "a:<type> <address>" or a rule key), op=remove
//                    (name, index of the element), op=apply, op=delete

function text(value) {
    return Site.text(value);
}
var OWNER_KINDS = {1: "sender address", 2: "contact", 3: "account", 4: "default"};

function ruleText(rule) {
    var owner = rule.rule_type === Rule.TYPE_CONTACT ? rule.contact :
                rule.rule_type === Rule.TYPE_USER ? "" : rule.address;
    return "rule " + (rule.name ? "\"" + rule.name + "\" " : "") + "(" + OWNER_KINDS[rule.rule_type] +
           (owner ? " " + owner : "") + ")";
}

// A rule's key as one form value, and the rule it names.
function ruleKey(rule) {
    var key = [rule.rule_type, rule.secs, rule.microsecs];
    if (rule.rule_type === Rule.TYPE_ADDRESS)
        key.push(rule.address_type, rule.address);
    else if (rule.rule_type === Rule.TYPE_CONTACT)
        key.push(rule.contact);
    else if (rule.rule_type === Rule.TYPE_ACCOUNT)
        key.push(rule.account_type, rule.address);
    return "r:" + JSON.stringify(key);
}

function ruleOfKey(value) {
    var key;
    try {
        key = JSON.parse(value.slice(2));
    } catch (e) {
        return null;
    }
    if (!Array.isArray(key) || key.length < 3 || key.some(function (k) { return typeof k !== "number" &&
                                                                                 typeof k !== "string"; }))
        return null;
    var type = key[0], secs = key[1], micro = key[2];
    if (type === Rule.TYPE_ADDRESS && key.length === 5)
        return Rule.find_type(type, Number(key[3]), String(key[4]), secs, micro);
    if (type === Rule.TYPE_CONTACT && key.length === 4)
        return Rule.find_type(type, String(key[3]), secs, micro);
    if (type === Rule.TYPE_ACCOUNT && key.length === 5)
        return Rule.find_type(type, String(key[3]), String(key[4]), secs, micro);
    if (type === Rule.TYPE_USER && key.length === 3)
        return Rule.find_type(type, secs, micro);
    return null;
}

// What a profile can hold: the user's accounts and rules, as options.
function choices() {
    var out = [];
    for (var a = Account.first(); a; ) {
        out.push("<option value='" + text("a:" + a.account_type + " " + a.address) + "'>account " +
                 text(a.account_type + " " + a.address) + "</option>");
        var next = a.next();
        a.done();
        a = next;
    }
    for (var type = Rule.TYPE_ADDRESS; type <= Rule.TYPE_USER; type++) {
        for (var r = Rule.first_type(type); r; ) {
            out.push("<option value='" + text(ruleKey(r)) + "'>" + text(ruleText(r)) + "</option>");
            var n = r.next();
            r.done();
            r = n;
        }
    }
    return out.join("");
}

// An element holds an account or a rule (its record found on first use).
function elementText(e) {
    var held = e.account || e.rule;
    if (!held)
        return "(gone)";
    if (held.rule_type !== undefined)
        return ruleText(held);
    return "account " + held.account_type + " " + held.address;
}

function profileRow(p, what) {
    var name = String(p.profile), elements = [], index = 0;
    for (var e = p.first(); e; index++) {
        elements.push("<li>" + text(elementText(e)) + " " +
                      Site.button("/profiles", {op: "remove", name: name, index: index}, "Remove") + "</li>");
        var next = e.next();
        e.done();
        e = next;
    }
    return "<tr class='profile'>" + Site.cell(name) + Site.cell(p.comment) + "<td><ul class='elements'>" +
           elements.join("") + "</ul><form method='post' action='/profiles' class='element'>" +
           Site.hidden("op", "element") + Site.hidden("name", name) + "<label>Add <select name='what'>" + what +
           "</select></label> <button>Add</button></form></td><td>" +
           Site.button("/profiles", {op: "apply", name: name}, "Apply") + " " +
           Site.button("/profiles", {op: "delete", name: name}, "Delete", "delete") + "</td></tr>";
}

function listPage(http, session, code, message) {
    var rows = [], what = choices();
    for (var p = Profile.first(); p; ) {
        rows.push(profileRow(p, what));
        var next = p.next();
        p.done();
        p = next;
    }
    Site.page(http, session, code, "Profiles",
              Site.notice(message, code !== 200) +
              (rows.length ? "<table id='profiles'><tr><th>Profile</th><th>Comment</th><th>Accounts and rules</th>" +
                             "<th></th></tr>" + rows.join("") + "</table>"
                           : "<p id='no-profiles'>No profiles yet.</p>") +
              "<p>Applying a profile makes exactly its accounts and rules active, and all others inactive.</p>" +
              "<h2>New profile</h2><form method='post' action='/profiles' id='add'>" + Site.hidden("op", "add") +
              Site.field("Profile *", "name", "", " required") + Site.field("Comment", "comment", "") +
              "<button>Add</button></form>");
}

// The account or rule a "what" value names (held), or throws.
function member(what) {
    what = String(what || "");
    var found = null;
    if (what.indexOf("a:") === 0) {
        var at = what.indexOf(" ", 2);
        found = at > 2 ? Account.find(what.slice(2, at), what.slice(at + 1)) : null;
    } else if (what.indexOf("r:") === 0) {
        found = ruleOfKey(what);
    }
    if (!found)
        throw "no such account or rule";
    return found;
}

function work(f) {
    var name = String(f.name || "");
    if (!name.length)
        throw "the profile needs a name";
    if (f.op === "add") {
        var made = Profile.create(name);
        if (!made)
            throw "the profile " + name + " exists already";
        made.comment = String(f.comment || "");
        made.done(Profile.COMMIT);
        return "Profile added.";
    }
    var p = Profile.find(name);
    if (!p)
        throw "no such profile";
    try {
        if (f.op === "apply") {
            p.apply();
            p.done();
            return "Profile applied.";
        }
        if (f.op === "delete") {
            p.done(Profile.DELETE);
            return "Profile deleted.";
        }
        if (f.op === "element") {
            var m = member(f.what);
            try {
                var held = p.find(m);
                if (held) {
                    held.done();
                    throw "the profile holds it already";
                }
                p.add(m);
            } finally {
                m.done();
            }
            p.done(Profile.COMMIT);
            return "Added to the profile.";
        }
        if (f.op === "remove") {
            var index = Number(f.index), e = p.first();
            for (var i = 0; e && i < index; i++) {
                var next = e.next();
                e.done();
                e = next;
            }
            if (!e || Math.floor(index) !== index || index < 0)
                throw "no such element";
            e.done(Profile.DELETE);
            p.done(Profile.COMMIT);
            return "Removed from the profile.";
        }
        throw "unknown operation";
    } catch (err) {
        if (p.profile !== undefined)
            p.done(Profile.ABANDON);
        throw err;
    }
}

function profiles(http, session) {
    if (Site.gate(http, session, "/profiles"))
        return;
    var r = Site.posted(http, function () { return work(Site.form(http)); });
    listPage(http, session, r.code, r.message);
}

new HTTPHandler("", "/profiles", profiles);
