// The rules page "/rules": the signed-on user's delivery rules, listed
// owner by owner, with forms to add a rule, to change one (its action,
// target account, timing and minute lists, flags) and to delete one.
// Every rule finder works on the session user's own rules, so an
// administrator edits a user's rules signed on as that user. Without a
// sign-on the answer is 401 (Basic sign-on, as on "/").
//
// Requests: GET shows the page; POST with op=add, op=change or op=delete
// does the work and shows the page again with what was done, or answers
// 400 with the reason when a field is wrong (a target account the user
// does not have, among others): the refused form comes back with what was
// typed and the reason beside it. A rule's change form holds what it
// showed, and a save stores what the user changed there, keeping what
// changed elsewhere since the page was shown, or is refused, showing the
// rule as it is now with the user's changes, where the same field changed
// both ways (Site.changes). A deletion is confirmed first. A POST
// must come from a page of this site (the check all pages share), else the
// answer is 403 and nothing changes. The targets offered are the user's own
// accounts that can send ("target": "<type>|<address>").

var OWNER_NAMES = {1: "Sender address", 2: "Contact", 3: "Receiving account", 4: "Default (every message)"};
var ACTION_NAMES = {1: "Ignore", 2: "Notify", 3: "Forward", 4: "Forward and delete"};
var TIMING_NAMES = {1: "At once", 2: "Delayed", 3: "At fixed times"};

function text(value) {
    return Site.text(value);
}

function cell(value) {
    return Site.cell(value);
}

var ADDRESS_TYPES = {1: "E-mail", 2: "Phone", 3: "Mobile", 4: "Fax", 5: "Video", 6: "H.323", 7: "Yahoo", 8: "MSN",
                     9: "AIM", 10: "ICQ", 11: "IRC", 12: "IP"};

// Minutes after midnight as "HH:MM".
function clock(minutes) {
    var h = Math.floor(minutes / 60), m = minutes % 60;
    return (h < 10 ? "0" : "") + h + ":" + (m < 10 ? "0" : "") + m;
}

// "HH:MM" items separated by commas or blanks, as minutes after midnight
// (1 to 1439, as the rule store keeps them); throws on a wrong item.
function parseTimes(value) {
    var items = String(value || "").split(/[\s,]+/).filter(function (s) { return s.length; });
    if (items.length > Rule.TIMES_MAX)
        throw "at most " + Rule.TIMES_MAX + " times";
    return items.map(function (item) {
        var m = /^(\d{1,2}):(\d{2})$/.exec(item);
        var minutes = m ? Number(m[1]) * 60 + Number(m[2]) : -1;
        if (!m || Number(m[2]) > 59 || minutes < 1 || minutes > 1439)
            throw "not a time of day: " + item;
        return minutes;
    });
}

function whole(value, low, high, what) {
    var n = Number(value);
    if (String(value).length === 0 || Math.floor(n) !== n || n < low || n > high)
        throw what + " must be a whole number from " + low + " to " + high;
    return n;
}

// A rule's owner as written: a sender address is kept in UTF-8, which the
// rule gives a byte to a character (that is its key: the forms hold it so).
function ownerText(rule) {
    switch (rule.rule_type) {
    case Rule.TYPE_ADDRESS: return Site.utf8Text(rule.address);
    case Rule.TYPE_CONTACT: return rule.contact;
    case Rule.TYPE_ACCOUNT: return rule.account_type + " " + rule.address;
    default: return "";
    }
}

function timingText(rule) {
    if (rule.timing === Rule.TIMING_DELAYED)
        return "after " + rule.delay + " min";
    if (rule.timing === Rule.TIMING_FIXED) {
        var times = [];
        for (var i = 0; i < rule.times.length; i++)
            times.push(clock(rule.times[i]));
        return times.join(", ");
    }
    return "";
}

// What finds a rule again: its owner and key time, as form fields.
function keyOf(rule) {
    var f = {type: rule.rule_type, secs: rule.secs, microsecs: rule.microsecs};
    if (rule.rule_type === Rule.TYPE_ADDRESS) {
        f.key1 = rule.address_type;
        f.key2 = rule.address;
    } else if (rule.rule_type === Rule.TYPE_CONTACT) {
        f.key1 = rule.contact;
    } else if (rule.rule_type === Rule.TYPE_ACCOUNT) {
        f.key1 = rule.account_type;
        f.key2 = rule.address;
    }
    return f;
}

// The hidden fields of a rule's key.
function keyFields(rule) {
    var f = keyOf(rule), out = [];
    for (var k in f)
        out.push("<input type='hidden' name='" + k + "' value='" + text(f[k]) + "'>");
    return out.join("");
}

// The options of a select of names, the one of the number selected
// chosen. A list of one of the names is kept in made (by the number) and
// made once: the Rules page has two for each rule it lists.
function options(names, selected, made) {
    if (made[selected] !== undefined)
        return made[selected];
    var out = [];
    for (var k in names)
        out.push("<option value='" + k + "'" + (Number(k) === selected ? " selected" : "") + ">" +
                 text(names[k]) + "</option>");
    out = out.join("");
    if (names[selected] !== undefined)
        made[selected] = out;
    return out;
}
var ACTION_OPTIONS = {}, TIMING_OPTIONS = {};

// Every account type, as options (the owner of an account rule).
function accountTypeOptions(selected) {
    var out = ["<option value=''></option>"];
    for (var name in AccountTypes)
        out.push("<option" + (name === selected ? " selected" : "") + ">" + text(name) + "</option>");
    return out.join("");
}

// A rule's target account as one form value, and back.
function targetValue(type, address) {
    return type + "|" + address;
}
function targetOf(value) {
    var at = String(value || "").indexOf("|");
    return at > 0 ? {type: value.slice(0, at), address: value.slice(at + 1)} : null;
}

// The user's accounts that a rule can send through: [{type, address, label}].
function sendingAccounts() {
    var out = [];
    for (var a = Account.first(); a; ) {
        var type = AccountTypes[a.account_type];
        if (type && type.speaks)
            out.push({type: String(a.account_type), address: String(a.address),
                      label: a.account_type + " " + a.address + (a.name ? " (" + a.name + ")" : "") +
                             (a.inactive ? ", inactive" : "")});
        var next = a.next();
        a.done();
        a = next;
    }
    return out;
}

function targetOptions(targets, selected) {
    var out = ["<option value=''>" + (targets.length ? "" : "(you have no account that sends)") + "</option>"];
    var found = !selected;
    targets.forEach(function (t) {
        var value = targetValue(t.type, t.address), on = value === selected;
        found = found || on;
        out.push("<option value='" + text(value) + "'" + (on ? " selected" : "") + ">" + text(t.label) + "</option>");
    });
    if (!found) // a target account that is gone: still shown as the rule's
        out.push("<option value='" + text(selected) + "' selected>" + text(selected.replace("|", " ") + " (gone)") +
                 "</option>");
    return out.join("");
}

// The page's own labels and help texts, escaped once: the Rules page has
// them in the form of each rule it lists.
var ESCAPED = Object.create(null), HELPS = Object.create(null);

// A control with its label (one of the page's own).
function labelled(label, control) {
    return "<label>" + (ESCAPED[label] || (ESCAPED[label] = text(label))) + " " + control + "</label> ";
}

// One of the page's own help texts, as Site.help writes it.
function help(what) {
    return HELPS[what] || (HELPS[what] = Site.help(what));
}

// What a rule's form shows: from the rule, or as a refused form was typed.
function valuesOf(rule) {
    if (!rule)
        return {action: String(Rule.ACTION_NOTIFY), timing: String(Rule.TIMING_NOW)};
    var times = [];
    if (rule.timing === Rule.TIMING_FIXED)
        for (var i = 0; i < rule.times.length; i++)
            times.push(clock(rule.times[i]));
    return {name: rule.name, action: String(rule.action),
            target: rule.to_acct_type ? targetValue(String(rule.to_acct_type), String(rule.to_acct_addr)) : "",
            timing: String(rule.timing), delay: rule.timing === Rule.TIMING_DELAYED ? rule.delay : "",
            times: times.join(", "), contacts_only: rule.contacts_only, message_only: rule.message_only,
            system_only: rule.system_only, inactive: rule.inactive};
}

// The tick boxes of a rule's form.
var CHECKS = [["contacts_only", "Contacts only"], ["message_only", "Messages only"],
              ["system_only", "System events only"], ["inactive", "Inactive"]];

// A select's value in words, by the names of its options.
function quoted(names) {
    return function (value) { return "\u201c" + (names[value] || value) + "\u201d"; };
}
// What a rule's change form edits, as Site.changes takes it but for what
// each field holds (ruleStored).
var RULE_FIELDS = [{name: "name", label: "Name"}, {name: "action", label: "Action", said: quoted(ACTION_NAMES)},
                   {name: "target", label: "Send through", said: function (value) {
                       return value ? "\u201c" + value.replace("|", " ") + "\u201d" : "none";
                   }},
                   {name: "timing", label: "When", said: quoted(TIMING_NAMES)},
                   {name: "delay", label: "Delay (minutes)"}, {name: "times", label: "Fixed times"}]
                      .concat(CHECKS.map(function (c) { return {name: c[0], label: c[1], check: true}; }));

// What a rule's change form shows in each of RULE_FIELDS (a tick box "1"
// or ""), from the values it shows for the rule (valuesOf). The Rules page
// has this for each rule it lists.
function ruleStored(v) {
    var out = new Array(RULE_FIELDS.length);
    for (var i = 0; i < RULE_FIELDS.length; i++) {
        var x = RULE_FIELDS[i], value = v[x.name];
        out[i] = x.check ? (value ? "1" : "") : value === undefined || value === null ? "" : String(value);
    }
    return out;
}

// What a rule's change form edits, as Site.changes takes it.
function ruleShown(v) {
    var stored = ruleStored(v);
    return RULE_FIELDS.map(function (x, i) {
        return {name: x.name, label: x.label, said: x.said, check: x.check, stored: stored[i]};
    });
}

// The tick boxes of a rule's form, ticked as the values say; each box is
// made once ticked and once not (BOXES).
var BOXES = [];
function checks(v) {
    var out = "";
    for (var i = 0; i < CHECKS.length; i++) {
        var on = v[CHECKS[i][0]] ? 1 : 0, box = BOXES[i] || (BOXES[i] = []);
        out += box[on] || (box[on] = Site.check(CHECKS[i][1], CHECKS[i][0], on));
    }
    return out;
}

// The fields a rule's form edits, filled from the values.
function ruleFields(v, targets) {
    return labelled("Name", "<input name='name' value='" + text(v.name) + "'>") +
           labelled("Action", "<select name='action'>" + options(ACTION_NAMES, Number(v.action), ACTION_OPTIONS) +
                              "</select>") +
           "<label>Send through <select name='target'>" + targetOptions(targets, String(v.target || "")) +
           "</select>" + help("Your account that sends the notification or the forwarded message" +
                              (targets.length ? "." : ": add one on the Accounts page.")) + "</label> " +
           labelled("When", "<select name='timing'>" + options(TIMING_NAMES, Number(v.timing), TIMING_OPTIONS) +
                            "</select>") +
           labelled("Delay (minutes)", "<input name='delay' size='4' value='" + text(v.delay) + "'>") +
           labelled("Fixed times (08:00, 17:30)", "<input name='times' value='" + text(v.times) + "'>") +
           help("When: at once, the delay after the message came, or at the next of the fixed times of day.") +
           checks(v) +
           help("Contacts only: for senders among your contacts only. Messages only: not for the system's " +
                     "own events. System events only: for those alone. Inactive: the rule does nothing.");
}

// Whether the form's key fields name the rule.
function sameRule(f, rule) {
    var key = keyOf(rule);
    for (var k in key)
        if (String(f[k]) !== String(key[k]))
            return false;
    return true;
}

// The user's rules as rows; failure: a refused change form, shown again as
// typed with the reason beside it (failure.shown tells that its rule was
// found).
function ruleRows(targets, failure) {
    var rows = [];
    for (var type = Rule.TYPE_ADDRESS; type <= Rule.TYPE_USER; type++) {
        for (var rule = Rule.first_type(type); rule; ) {
            var refused = failure && failure.f.op === "change" && sameRule(failure.f, rule);
            if (refused)
                failure.shown = true;
            var values = valuesOf(rule), key = keyFields(rule);
            rows.push("<tr class='rule'>" + cell(OWNER_NAMES[rule.rule_type]) + cell(ownerText(rule)) +
                      cell(rule.name) + cell(ACTION_NAMES[rule.action]) +
                      cell(rule.action === Rule.ACTION_IGNORE ? "" : rule.to_acct_type + " " + rule.to_acct_addr) +
                      cell(TIMING_NAMES[rule.timing]) + cell(timingText(rule)) +
                      cell(rule.inactive ? "inactive" : "active") +
                      "<td><details" + (refused ? " open" : "") + "><summary>Change</summary>" +
                      (refused ? Site.notice(failure.message, true) : "") +
                      "<form method='post' action='/rules' class='change'>" + key +
                      "<input type='hidden' name='op' value='change'>" +
                      Site.shownFields(RULE_FIELDS, ruleStored(values), refused && failure.f) +
                      ruleFields(refused ? failure.f : values, targets) +
                      "<button>Change</button></form></details>" +
                      "<form method='post' action='/rules' class='delete'>" + key +
                      "<input type='hidden' name='op' value='delete'><button>Delete</button></form></td></tr>");
            var next = rule.next();
            rule.done();
            rule = next;
        }
    }
    return rows;
}

// The rule the key fields of a form name; throws when it is not there.
function findRule(f) {
    var type = whole(f.type, Rule.TYPE_ADDRESS, Rule.TYPE_USER, "type");
    var secs = whole(f.secs, 0, 2147483647, "secs"), micro = whole(f.microsecs, 0, 999999, "microsecs");
    var rule;
    if (type === Rule.TYPE_ADDRESS)
        rule = Rule.find_type(type, Number(f.key1), String(f.key2 || ""), secs, micro);
    else if (type === Rule.TYPE_CONTACT)
        rule = Rule.find_type(type, String(f.key1 || ""), secs, micro);
    else if (type === Rule.TYPE_ACCOUNT)
        rule = Rule.find_type(type, String(f.key1 || ""), String(f.key2 || ""), secs, micro);
    else
        rule = Rule.find_type(type, secs, micro);
    if (!rule)
        throw "no such rule";
    return rule;
}

// A new rule of the owner the form names.
function newRule(f) {
    var owner = String(f.owner || "user"), rule = null, o = null;
    if (owner === "user") {
        rule = Rule.create_default();
    } else if (owner === "contact") {
        o = Contact.find(String(f.owner_contact || ""));
        if (!o)
            throw "no such contact";
        rule = Rule.create_contact(o);
    } else if (owner === "account") {
        o = Account.find(String(f.owner_account_type || ""), String(f.owner_address || ""));
        if (!o)
            throw "no such account";
        rule = Rule.create_account(o);
    } else if (owner === "address") {
        o = new Address(whole(f.owner_address_type, 1, 12, "address type"), String(f.owner_address || ""));
        if (o.address === undefined)
            throw "not an address";
        rule = Rule.create_address(o);
    } else {
        throw "unknown owner";
    }
    if (o && o.done)
        o.done();
    if (!rule)
        throw "the rule could not be made";
    return rule;
}

// Writes the form's fields into the held rule; throws on a wrong field
// (the rule is then abandoned by the caller).
function setRule(rule, f) {
    rule.name = String(f.name || "");
    if (String(rule.name) !== String(f.name || ""))
        throw "the name is too long";
    rule.action = whole(f.action, Rule.ACTION_IGNORE, Rule.ACTION_FORWARDDELETE, "action");
    if (rule.action !== Rule.ACTION_IGNORE) {
        var target = targetOf(f.target);
        if (!target)
            throw sendingAccounts().length ? "choose the account the rule sends through"
                                           : "the rule needs an account that sends, and you have none: add one " +
                                             "(SMTP, SMS, ...) on the Accounts page";
        rule.to_acct_type = target.type;
        if (rule.to_acct_type !== target.type || !AccountTypes[target.type])
            throw "no such account type: " + target.type;
        if (!AccountTypes[rule.to_acct_type].speaks)
            throw "accounts of type " + rule.to_acct_type + " cannot send";
        rule.to_acct_addr = target.address;
        if (rule.to_acct_addr !== target.address)
            throw "the target address is too long";
        var held = Account.find(target.type, target.address);
        if (!held)
            throw "you have no " + target.type + " account " + target.address;
        held.done();
    }
    rule.timing = whole(f.timing, Rule.TIMING_NOW, Rule.TIMING_FIXED, "timing");
    var times = [];
    if (rule.timing === Rule.TIMING_DELAYED)
        times = [whole(f.delay, 1, 1439, "delay")];
    else if (rule.timing === Rule.TIMING_FIXED)
        times = parseTimes(f.times);
    // Every slot is written: the store keeps the nonzero ones.
    for (var i = 0; i < Rule.TIMES_MAX; i++)
        rule.times[i] = i < times.length ? times[i] : 0;
    if (rule.timing === Rule.TIMING_DELAYED)
        rule.delay = times[0];
    rule.contacts_only = !!f.contacts_only;
    rule.message_only = !!f.message_only;
    rule.system_only = !!f.system_only;
    rule.inactive = !!f.inactive;
}

function work(f) {
    var rule = null;
    try {
        if (f.op === "add") {
            rule = newRule(f);
            setRule(rule, f);
            rule.done(Rule.COMMIT);
            return "Rule added.";
        }
        if (f.op === "change") {
            rule = findRule(f);
            // What the user changed in the form, over the rule as it is
            // now.
            var shown = ruleShown(valuesOf(rule)), changed = Site.changes(shown, f, "the rule"), merged = {};
            shown.forEach(function (x) { merged[x.name] = changed[x.name] ? f[x.name] : x.stored; });
            setRule(rule, merged);
            rule.done(Rule.COMMIT);
            return "Rule changed.";
        }
        if (f.op === "delete") {
            rule = findRule(f);
            rule.done(Rule.DELETE);
            return "Rule deleted.";
        }
        throw "unknown operation";
    } catch (e) {
        if (rule)
            rule.done(Rule.ABANDON);
        throw e;
    }
}

function ownerFields(f) {
    var owners = [["user", "of every sender (default)"], ["contact", "of a contact"], ["account", "to an account"],
                  ["address", "from an address"]];
    var addressTypes = ["<option value=''></option>"];
    for (var t in ADDRESS_TYPES)
        addressTypes.push("<option value='" + t + "'" + (String(f.owner_address_type) === t ? " selected" : "") + ">" +
                          text(ADDRESS_TYPES[t]) + "</option>");
    return "<fieldset><legend>Applies to</legend>" +
           labelled("Messages", "<select name='owner'>" + owners.map(function (o) {
               return "<option value='" + o[0] + "'" + (f.owner === o[0] ? " selected" : "") + ">" + text(o[1]) +
                      "</option>";
           }).join("") + "</select>") +
           labelled("Contact", "<input name='owner_contact' value='" + text(f.owner_contact) + "'>") +
           labelled("Account type", "<select name='owner_account_type'>" +
                    accountTypeOptions(String(f.owner_account_type || "")) + "</select>") +
           labelled("Address type", "<select name='owner_address_type'>" + addressTypes.join("") + "</select>") +
           labelled("Address", "<input name='owner_address' value='" + text(f.owner_address) + "'>") + "</fieldset>";
}

// The page; f: the posted form, shown again where it was refused.
function page(http, session, status, message, f) {
    var targets = sendingAccounts();
    var failure = status !== 200 && (f.op === "add" || f.op === "change") ? {f: f, message: message} : null;
    var rows = ruleRows(targets, failure);
    var added = failure && f.op === "add";
    Site.page(http, session, status, "Rules of " + session.user,
        (added || (failure && failure.shown) ? "" : Site.notice(message, status !== 200)) +
        Site.table("rules", ["Owner", "", "Name", "Action", "Target", "Timing", "Times", "State", ""], rows,
                   "No rules yet.") +
        "<h2>New rule</h2>" + (added ? Site.notice(message, true) : "") +
        "<form method='post' action='/rules' id='add'><input type='hidden' name='op' value='add'>" +
        ownerFields(added ? f : {}) + "<fieldset><legend>Rule</legend>" +
        ruleFields(added ? f : valuesOf(null), targets) + "</fieldset><button>Add</button></form>");
}

function rules(http, session) {
    if (Site.gate(http, session, "/rules"))
        return;
    var f = Site.form(http);
    if (http.request.method === "POST" && f.op === "delete" &&
        !Site.confirmed(http, session, f, "/rules", "Delete a rule", "Delete the rule? This cannot be undone.",
                        "Delete"))
        return;
    var r = Site.posted(http, function () { return work(f); });
    page(http, session, r.code, r.message, f);
}

new HTTPHandler("", "/rules", rules);
