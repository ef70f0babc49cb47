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
// does not have, among others). A POST must come from a page of this site
// (the check all pages share), else the answer is 403 and nothing changes.
// Only account types that can send are offered as targets.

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

function ownerText(rule) {
    switch (rule.rule_type) {
    case Rule.TYPE_ADDRESS: return rule.address;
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

// The hidden fields that find a rule again: its owner and key time.
function keyFields(rule) {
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
    var out = [];
    for (var k in f)
        out.push("<input type='hidden' name='" + k + "' value='" + text(f[k]) + "'>");
    return out.join("");
}

function options(names, selected) {
    var out = [];
    for (var k in names)
        out.push("<option value='" + k + "'" + (Number(k) === selected ? " selected" : "") + ">" +
                 text(names[k]) + "</option>");
    return out.join("");
}

// The account types a rule can send through (sending or notifying ones),
// or every type (the owner of an account rule).
function accountTypeOptions(selected, sendingOnly) {
    var out = ["<option value=''></option>"];
    for (var name in AccountTypes)
        if (!sendingOnly || AccountTypes[name].speaks)
            out.push("<option" + (name === selected ? " selected" : "") + ">" + text(name) + "</option>");
    return out.join("");
}

function labelled(label, control) {
    return "<label>" + text(label) + " " + control + "</label> ";
}

// The fields a rule's form edits, filled from the rule (or empty).
function ruleFields(rule) {
    var times = [];
    if (rule && rule.timing === Rule.TIMING_FIXED)
        for (var i = 0; i < rule.times.length; i++)
            times.push(clock(rule.times[i]));
    return labelled("Name", "<input name='name' value='" + text(rule && rule.name) + "'>") +
           labelled("Action", "<select name='action'>" + options(ACTION_NAMES, rule ? rule.action : Rule.ACTION_NOTIFY) +
                              "</select>") +
           labelled("Send through account type", "<select name='to_acct_type'>" +
                    accountTypeOptions(rule && rule.to_acct_type, true) + "</select>") +
           labelled("Account address", "<input name='to_acct_addr' value='" + text(rule && rule.to_acct_addr) + "'>") +
           labelled("When", "<select name='timing'>" + options(TIMING_NAMES, rule ? rule.timing : Rule.TIMING_NOW) +
                            "</select>") +
           labelled("Delay (minutes)", "<input name='delay' size='4' value='" +
                    text(rule && rule.timing === Rule.TIMING_DELAYED ? rule.delay : "") + "'>") +
           labelled("Fixed times (08:00, 17:30)", "<input name='times' value='" + text(times.join(", ")) + "'>") +
           Site.check("Contacts only", "contacts_only", rule && rule.contacts_only) +
           Site.check("Messages only", "message_only", rule && rule.message_only) +
           Site.check("System events only", "system_only", rule && rule.system_only) +
           Site.check("Inactive", "inactive", rule && rule.inactive);
}

function ruleRows() {
    var rows = [];
    for (var type = Rule.TYPE_ADDRESS; type <= Rule.TYPE_USER; type++) {
        for (var rule = Rule.first_type(type); rule; ) {
            rows.push("<tr class='rule'>" + cell(OWNER_NAMES[rule.rule_type]) + cell(ownerText(rule)) +
                      cell(rule.name) + cell(ACTION_NAMES[rule.action]) +
                      cell(rule.action === Rule.ACTION_IGNORE ? "" : rule.to_acct_type + " " + rule.to_acct_addr) +
                      cell(TIMING_NAMES[rule.timing]) + cell(timingText(rule)) +
                      cell(rule.inactive ? "inactive" : "active") +
                      "<td><form method='post' action='/rules' class='change'>" + keyFields(rule) +
                      "<input type='hidden' name='op' value='change'>" + ruleFields(rule) +
                      "<button>Change</button></form>" +
                      "<form method='post' action='/rules' class='delete'>" + keyFields(rule) +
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
        if (!f.to_acct_type)
            throw "the rule needs a target account type";
        rule.to_acct_type = String(f.to_acct_type || "");
        if (rule.to_acct_type !== String(f.to_acct_type || ""))
            throw "no such account type: " + (f.to_acct_type || "");
        if (!AccountTypes[rule.to_acct_type].speaks)
            throw "accounts of type " + rule.to_acct_type + " cannot send";
        rule.to_acct_addr = String(f.to_acct_addr || "");
        if (rule.to_acct_addr !== String(f.to_acct_addr || ""))
            throw "the target address is too long";
        var target = Account.find(rule.to_acct_type, rule.to_acct_addr);
        if (!target)
            throw "you have no " + rule.to_acct_type + " account " + rule.to_acct_addr;
        target.done();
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
            setRule(rule, f);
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

function page(http, session, status, message) {
    var rows = ruleRows();
    var addressTypes = ["<option value=''></option>"];
    for (var t in ADDRESS_TYPES)
        addressTypes.push("<option value='" + t + "'>" + text(ADDRESS_TYPES[t]) + "</option>");
    Site.page(http, session, status, "Rules of " + session.user,
        Site.notice(message, status !== 200) +
        "<table id='rules'><tr><th>Owner</th><th></th><th>Name</th><th>Action</th><th>Target</th><th>Timing</th>" +
        "<th>Times</th><th>State</th><th></th></tr>" + rows.join("") + "</table>" +
        (rows.length ? "" : "<p id='no-rules'>No rules yet.</p>") +
        "<h2>New rule</h2><form method='post' action='/rules' id='add'><input type='hidden' name='op' value='add'>" +
        "<fieldset><legend>Applies to</legend>" +
        labelled("Messages", "<select name='owner'><option value='user'>of every sender (default)</option>" +
                 "<option value='contact'>of a contact</option><option value='account'>to an account</option>" +
                 "<option value='address'>from an address</option></select>") +
        labelled("Contact", "<input name='owner_contact'>") +
        labelled("Account type", "<select name='owner_account_type'>" + accountTypeOptions("", false) + "</select>") +
        labelled("Address type", "<select name='owner_address_type'>" + addressTypes.join("") + "</select>") +
        labelled("Address", "<input name='owner_address'>") + "</fieldset><fieldset><legend>Rule</legend>" +
        ruleFields(null) + "</fieldset><button>Add</button></form>");
}

function rules(http, session) {
    if (Site.gate(http, session, "/rules"))
        return;
    var r = Site.posted(http, function () { return work(Site.form(http)); });
    page(http, session, r.code, r.message);
}

new HTTPHandler("", "/rules", rules);
