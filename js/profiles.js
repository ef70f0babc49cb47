// The profiles page "/profiles": the signed-on user's profiles, each a
// named set of accounts and rules; applying one makes exactly its accounts
// and rules active and every other one inactive, so it is confirmed first
// (as a deletion is), and the profile whose accounts and rules are exactly
// the active ones is shown as the active profile. An account whose type
// refuses its change (an SMTP account whose address another user's account
// has) does not stop the rest: the answer names it and why, as a failure.
// A profile's "Add" list offers what it does not hold yet; a refused new
// profile comes back as typed. Each form names what it acts on, so that a
// page left open while another changed the profile acts on what it showed
// or is refused.
//   GET  /profiles   the list with each profile's elements, and the forms
//   POST /profiles   op=add (name, comment), op=element (name, what: an
//                    account "a:<type> <address>", where both may hold
//                    blanks, or a rule key), op=remove
//                    (name, what: the element's account or rule key, also
//                    of one that is gone; refused when the profile no
//                    longer holds it), op=apply, op=delete

function text(value) {
    return Site.text(value);
}
var OWNER_KINDS = {1: "sender address", 2: "contact", 3: "account", 4: "default"};

// A rule as listed; a sender address as written (kept in UTF-8, which the
// rule gives a byte to a character, as its key holds it).
function ruleText(rule) {
    var owner = rule.rule_type === Rule.TYPE_CONTACT ? rule.contact :
                rule.rule_type === Rule.TYPE_USER ? "" :
                rule.rule_type === Rule.TYPE_ADDRESS ? Site.utf8Text(rule.address) : rule.address;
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

// What a profile can hold: the user's accounts and rules, each
// {key, label, active}.
function choices() {
    var out = [];
    for (var a = Account.first(); a; ) {
        out.push({key: accountKey(a), label: "account " + a.account_type + " " + a.address, active: !a.inactive});
        var next = a.next();
        a.done();
        a = next;
    }
    for (var type = Rule.TYPE_ADDRESS; type <= Rule.TYPE_USER; type++) {
        for (var r = Rule.first_type(type); r; ) {
            out.push({key: ruleKey(r), label: ruleText(r), active: !r.inactive});
            var n = r.next();
            r.done();
            r = n;
        }
    }
    return out;
}

function accountKey(account) {
    return "a:" + account.account_type + " " + account.address;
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

// The key of what a reference (an element's, or one apply() refused)
// names, also when that account or rule is gone.
function referenceKey(ref) {
    return ref.rule_type !== undefined ? ruleKey(ref) : accountKey(ref);
}

function elementKey(e) {
    return referenceKey(e.reference);
}

// What a key names, in a reason: the account, or the rule as listed
// ("a rule that is gone" when it is).
function keyText(what) {
    if (what.indexOf("a:") === 0)
        return "account " + what.slice(2);
    if (what.indexOf("r:") !== 0)
        return "it";
    var rule = ruleOfKey(what);
    if (!rule)
        return "a rule that is gone";
    var out = ruleText(rule);
    rule.done();
    return out;
}

// A profile's row: its elements, the "Add" list of what it does not hold,
// and whether it is the active one (it holds exactly the active accounts
// and rules).
function profileRow(p, all) {
    var name = String(p.profile), elements = [], held = {};
    for (var e = p.first(); e; ) {
        var key = elementKey(e);
        held[key] = true;
        elements.push("<li>" + text(elementText(e)) + " " +
                      Site.button("/profiles", {op: "remove", name: name, what: key}, "Remove") + "</li>");
        var next = e.next();
        e.done();
        e = next;
    }
    var active = all.every(function (c) { return c.active === !!held[c.key]; });
    var what = all.filter(function (c) { return !held[c.key]; }).map(function (c) {
        return "<option value='" + text(c.key) + "'>" + text(c.label) + "</option>";
    });
    return "<tr class='profile" + (active ? " active" : "") + "'>" + Site.cell(name) + Site.cell(p.comment) +
           Site.cell(active ? "active" : "") + "<td><ul class='elements'>" + elements.join("") + "</ul>" +
           (what.length ? "<form method='post' action='/profiles' class='element'>" + Site.hidden("op", "element") +
                          Site.hidden("name", name) + "<label>Add <select name='what'>" + what.join("") +
                          "</select></label> <button>Add</button></form>" : "") +
           "</td><td>" + Site.button("/profiles", {op: "apply", name: name}, "Apply") + " " +
           Site.button("/profiles", {op: "delete", name: name}, "Delete", "delete") + "</td></tr>";
}

// The page; f: the posted form, shown again where a new profile was
// refused; failed: the message says what was not done though the code is
// 200.
function listPage(http, session, code, message, f, failed) {
    var rows = [], all = choices();
    for (var p = Profile.first(); p; ) {
        rows.push(profileRow(p, all));
        var next = p.next();
        p.done();
        p = next;
    }
    var added = code !== 200 && f.op === "add" ? f : null;
    Site.page(http, session, code, "Profiles",
              (added ? "" : Site.notice(message, code !== 200 || !!failed)) +
              Site.table("profiles", ["Profile", "Comment", "State", "Accounts and rules", ""], rows,
                         "No profiles yet.") +
              "<p>Applying a profile makes exactly its accounts and rules active, and all others inactive.</p>" +
              "<h2>New profile</h2>" + (added ? Site.notice(message, true) : "") +
              "<form method='post' action='/profiles' id='add'>" + Site.hidden("op", "add") +
              Site.field("Profile *", "name", added ? added.name : "", " required") +
              Site.field("Comment", "comment", added ? added.comment : "") + "<button>Add</button></form>");
}

// The longest account type's name.
var TYPE_MAX = 31;
// The longest name a profile has, in characters (the profile store's
// limit).
var NAME_MAX = 63;

// The user's account an account key names (held), or null. In
// "a:<type> <address>" a type (SMS GSM) and an address (a feed's name)
// may both hold blanks, so the type is tried up to each blank; a key
// that two of the user's accounts would give is refused.
function accountOfKey(what) {
    var found = null;
    for (var at = what.indexOf(" ", 3); at > 2 && at - 2 <= TYPE_MAX; at = what.indexOf(" ", at + 1)) {
        var a = Account.find(what.slice(2, at), what.slice(at + 1));
        if (!a)
            continue;
        if (found) {
            found.done();
            a.done();
            throw "account " + what.slice(2) + " could be more than one of your accounts";
        }
        found = a;
    }
    return found;
}

// The account or rule a "what" value names (held), or throws.
function member(what) {
    what = String(what || "");
    var found = null;
    if (what.indexOf("a:") === 0) {
        found = accountOfKey(what);
    } else if (what.indexOf("r:") === 0) {
        found = ruleOfKey(what);
    }
    if (!found)
        throw "no such account or rule";
    return found;
}

// Applies the profile; what its accounts' types refused is named, with
// why, after the rest was applied (said.failed set then).
function applyProfile(p, said) {
    var refused = null;
    try {
        p.apply();
    } catch (e) {
        if (!e || !Array.isArray(e.refused))
            throw e;
        refused = e.refused;
    }
    p.done();
    if (!refused)
        return "Profile applied.";
    said.failed = true;
    return "Profile applied, but " + refused.map(function (r) {
        return keyText(referenceKey(r)) + (r.active ? " was not activated: " : " was not deactivated: ") + r.reason;
    }).join("; ") + ". Every other account and rule is as the profile says.";
}

// Does what the form asks; the page's message. said: {failed} of a
// message that says what was not done.
function work(f, said) {
    var name = String(f.name || "");
    if (!name.length)
        throw "the profile needs a name";
    if (f.op === "add") {
        if (name.length > NAME_MAX)
            throw "the name is too long: a profile's name has at most " + NAME_MAX + " characters";
        var made = Profile.create(name);
        if (!made)
            throw "the profile " + name + " exists already";
        if (String(made.profile) !== name) {
            made.done(Profile.ABANDON);
            throw "the name is too long";
        }
        // Accounts and rules stored under the name without a profile are
        // what is left of one whose saving was cut short: a new profile
        // does not take them over (the store refuses it).
        var left = made.first();
        if (left) {
            left.done();
            made.done(Profile.ABANDON);
            throw "accounts and rules of an earlier profile named " + name + ", whose saving was cut short, are " +
                  "stored under the name: they are kept. Choose another name, or import again the document the " +
                  "profile came from to finish it";
        }
        made.comment = String(f.comment || "");
        if (String(made.comment || "") !== String(f.comment || "")) {
            made.done(Profile.ABANDON);
            throw "the comment is too long";
        }
        made.done(Profile.COMMIT);
        return "Profile added.";
    }
    var p = Profile.find(name);
    if (!p)
        throw "no such profile";
    try {
        if (f.op === "apply")
            return applyProfile(p, said);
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
            var what = String(f.what || "");
            if (!what)
                throw "no such element";
            var e = p.first();
            while (e && elementKey(e) !== what) {
                var next = e.next();
                e.done();
                e = next;
            }
            if (!e)
                throw "no such element: the profile no longer holds " + keyText(what);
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
    var f = Site.form(http);
    if (http.request.method === "POST" && f.op === "delete" &&
        !Site.confirmed(http, session, f, "/profiles", "Delete a profile",
                        "Delete the profile " + f.name + "? Its accounts and rules stay as they are.", "Delete"))
        return;
    if (http.request.method === "POST" && f.op === "apply" &&
        !Site.confirmed(http, session, f, "/profiles", "Apply a profile",
                        "Apply the profile " + f.name + "? Its accounts and rules become active, and every other " +
                        "account and rule inactive.", "Apply"))
        return;
    var said = {};
    var r = Site.posted(http, function () { return work(f, said); });
    listPage(http, session, r.code, r.message, f, said.failed);
}

new HTTPHandler("", "/profiles", profiles);
