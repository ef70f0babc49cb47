// The contacts page "/contacts": the signed-on user's contacts with their
// names and addresses, and the forms to add a contact, change its names,
// add an address to it, remove one, and delete the contact.
//   GET  /contacts                 the list and the "add" form
//   POST /contacts  op=add|change|address|unaddress|delete (name=<contact>)
// A refused form comes back with what was typed and the reason beside it;
// a deletion is confirmed first.

var ADDRESS_ITEMS = {1: "E-mail", 2: "Phone", 3: "Mobile", 4: "Fax", 5: "Video", 7: "Yahoo", 8: "MSN", 9: "AIM",
                     10: "ICQ", 11: "IRC"};
var CATEGORIES = {1: "", 2: "home", 3: "home 2", 4: "work", 5: "work 2", 6: "mobile", 7: "other"};
var NAME_FIELDS = [["title", "Title"], ["first_name", "First name"], ["middle_name", "Middle name"],
                   ["last_name", "Last name"], ["comment", "Comment"]];

function text(value) {
    return Site.text(value);
}

function options(names, selected) {
    var out = [];
    for (var k in names)
        out.push("<option value='" + k + "'" + (String(selected) === k ? " selected" : "") + ">" +
                 text(names[k] || "-") + "</option>");
    return out.join("");
}

// The kind, place and value of a new address, filled from v.
function addressFields(v, kindLabel) {
    return "<label>" + kindLabel + " <select name='item'>" + options(ADDRESS_ITEMS, v.item) + "</select></label> " +
           "<label>Where <select name='category'>" + options(CATEGORIES, v.category) + "</select></label> " +
           Site.field("Address", "value", v.value);
}

// The contact's addresses: [{index, kind, category, value}].
function addressesOf(contact) {
    var out = [];
    for (var i = 0; i < contact.info.count; i++) {
        var item = contact.info.get(i);
        if (item && item.is_address && item.item > 0 && item.value !== undefined)
            out.push({index: i, kind: ADDRESS_ITEMS[item.item] || "Address", category: CATEGORIES[item.category] || "",
                      value: item.value});
    }
    return out;
}

// A contact's row; refused: the refused form of this contact ({f, message})
// or null.
function contactRow(c, refused) {
    var name = String(c.name);
    var addresses = addressesOf(c).map(function (a) {
        return "<li>" + text(a.kind) + (a.category ? " (" + text(a.category) + ")" : "") + ": " + text(a.value) +
               " " + Site.button("/contacts", {op: "unaddress", name: name, index: a.index}, "Remove") + "</li>";
    });
    var address = refused && refused.f.op === "address" ? refused : null;
    var change = refused && refused.f.op === "change" ? refused : null;
    var fields = NAME_FIELDS.map(function (f) {
        return Site.field(f[1], f[0], change ? change.f[f[0]] : c[f[0]]);
    }).join("");
    return "<tr class='contact'>" + Site.cell(name) + Site.cell(c.full_name) + "<td><ul class='addresses'>" +
           addresses.join("") + "</ul>" + (address ? Site.notice(address.message, true) : "") +
           "<form method='post' action='/contacts' class='address'>" + Site.hidden("op", "address") +
           Site.hidden("name", name) + addressFields(address ? address.f : {}, "Kind") +
           "<button>Add address</button></form></td><td>" +
           "<details" + (change ? " open" : "") + "><summary>Change</summary>" +
           (change ? Site.notice(change.message, true) : "") +
           "<form method='post' action='/contacts' class='change'>" +
           Site.hidden("op", "change") + Site.hidden("name", name) + fields + "<button>Save</button></form></details>" +
           Site.button("/contacts", {op: "delete", name: name}, "Delete", "delete") + "</td></tr>";
}

// The page; f: the posted form, shown again beside its reason where it
// was refused.
function listPage(http, session, code, message, f) {
    var refused = code !== 200 && f && (f.op === "add" || f.op === "change" || f.op === "address")
                      ? {f: f, message: message} : null;
    var added = refused && refused.f.op === "add" ? refused.f : null;
    var rows = [], beside = false;
    for (var c = Contact.first(); c; ) {
        var mine = refused && refused.f.op !== "add" && String(refused.f.name) === String(c.name);
        beside = beside || mine;
        rows.push(contactRow(c, mine ? refused : null));
        var next = c.next();
        c.done();
        c = next;
    }
    Site.page(http, session, code, "Contacts",
              (refused && (added || beside) ? "" : Site.notice(message, code !== 200)) +
              Site.table("contacts", ["Contact", "Name", "Addresses", ""], rows, "No contacts yet.") +
              "<h2>New contact</h2>" + (added ? Site.notice(message, true) : "") +
              "<form method='post' action='/contacts' id='add'>" + Site.hidden("op", "add") +
              Site.field("Contact *", "name", added ? added.name : "", " required") +
              NAME_FIELDS.map(function (n) { return Site.field(n[1], n[0], added ? added[n[0]] : ""); }).join("") +
              "<br>" + addressFields(added || {}, "Address kind") + "<button>Add</button></form>");
}

function setNames(c, f) {
    NAME_FIELDS.forEach(function (n) {
        var value = String(f[n[0]] || "");
        c[n[0]] = value;
        if (String(c[n[0]] || "") !== value)
            throw n[1] + " is too long";
    });
}

// Adds the form's address to the held contact (none when it is empty).
function addAddress(c, f) {
    var value = String(f.value || "").trim();
    if (!value.length)
        return false;
    var item = Number(f.item), category = Number(f.category);
    if (!ADDRESS_ITEMS[item] || !(category in CATEGORIES))
        throw "unknown kind of address";
    if (/[\r\n]/.test(value) || value.length > 127)
        throw "not an address: " + value;
    // The first instance of that kind and category not yet used.
    var used = {};
    for (var i = 0; i < c.info.count; i++) {
        var it = c.info.get(i);
        if (it && it.item === item && it.category === category)
            used[it.instance] = true;
    }
    for (var instance = 0; instance <= 8 && used[instance]; instance++) {}
    if (instance > 8)
        throw "the contact has as many of these addresses as it can hold";
    if (!c.info.add("id_" + Item.CLASS_CONTACT + "_" + category + "_" + item + "_" + instance, value))
        throw "the address was not taken";
    return true;
}

function work(f) {
    var name = String(f.name || "");
    if (!name.length)
        throw "the contact needs a name";
    if (f.op === "add") {
        var made = Contact.create(name);
        if (!made)
            throw "the contact " + name + " exists already";
        try {
            if (String(made.name) !== name)
                throw "the name is too long";
            setNames(made, f);
            addAddress(made, f);
        } catch (e) {
            made.done(Contact.ABANDON);
            throw e;
        }
        made.done(Contact.COMMIT);
        return "Contact added.";
    }
    var c = Contact.find(name);
    if (!c)
        throw "no such contact";
    var done = "";
    try {
        if (f.op === "change") {
            setNames(c, f);
            done = "Contact changed.";
        } else if (f.op === "address") {
            if (!addAddress(c, f))
                throw "the address is empty";
            done = "Address added.";
        } else if (f.op === "unaddress") {
            var index = Number(f.index);
            var item = Math.floor(index) === index && index >= 0 ? c.info.get(index) : null;
            if (!item || !item.is_address)
                throw "no such address";
            c.info.delete(index);
            done = "Address removed.";
        } else if (f.op === "delete") {
            c.done(Contact.DELETE);
            return "Contact deleted.";
        } else {
            throw "unknown operation";
        }
    } catch (e) {
        c.done(Contact.ABANDON);
        throw e;
    }
    c.done(Contact.COMMIT);
    return done;
}

function contacts(http, session) {
    if (Site.gate(http, session, "/contacts"))
        return;
    var f = Site.form(http);
    if (http.request.method === "POST" && f.op === "delete" &&
        !Site.confirmed(http, session, f, "/contacts", "Delete a contact",
                        "Delete the contact " + f.name + " with their addresses?", "Delete"))
        return;
    var r = Site.posted(http, function () { return work(f); });
    listPage(http, session, r.code, r.message, f);
}

new HTTPHandler("", "/contacts", contacts);
