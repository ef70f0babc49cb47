// The contacts page "/contacts": the signed-on user's contacts with their
// names and addresses, and the forms to add a contact, change its names,
// add an address to it, remove one, delete the contact, and import
// contacts from a CSV file (an address book's export).
//   GET  /contacts[?from=<name>|?key=<key>]
//                                  how many contacts there are (up to
//                                  COUNT_MOST, "or more" beyond), a page of
//                                  the list (CONTACTS_PAGE contacts, from the
//                                  first or the named one on), the "add" form
//                                  and the import form; the links to the next
//                                  page and to the forms come before the list,
//                                  so that a phone reaches them without
//                                  scrolling past it
//   POST /contacts  op=add|change|address|unaddress|delete (name=<contact>)
//                                  the list then starts at the contact
//                                  worked on (from the first after add and
//                                  delete). The forms of a listed contact
//                                  name it by its key as well (key=<the
//                                  name's UTF-16 units in hex>), which a
//                                  browser sends back as it stands (it
//                                  sends a line break in a name as CR LF);
//                                  "Remove" names the address by its
//                                  position, kind, place and value, and is
//                                  refused when no such address is there;
//                                  "change" holds what its fields showed
//                                  (shown_<field>=<the stored value's key>)
//                                  and stores the fields changed from it,
//                                  keeping what changed elsewhere since, or
//                                  is refused where the same field did
//   POST /contacts/import          the import form (multipart: its file field
//                                  "csv", "format" and "charset"): the page
//                                  says how many contacts it took (by name
//                                  when the lists are short), the columns it
//                                  did not read, how many lines it refused
//                                  (the first of them each with the reason)
//                                  and where it stopped; the uploaded file is
//                                  removed again. An import the service's stop
//                                  or the session's end cut short says so;
//                                  without the session the page has no list.
// A refused form comes back with what was typed and the reason beside it,
// and the reason also heads the page, where the eye lands; an address that
// is not of its kind (a telephone number given as an e-mail address) is
// refused, and a new contact with it is not added. A deletion is confirmed
// first. Every request does bounded work: a page of the list, and an import
// works in steps while others are served.

var ADDRESS_ITEMS = {1: "E-mail", 2: "Phone", 3: "Mobile", 4: "Fax", 5: "Video", 7: "Yahoo", 8: "MSN", 9: "AIM",
                     10: "ICQ", 11: "IRC"};
var CATEGORIES = {1: "", 2: "home", 3: "home 2", 4: "work", 5: "work 2", 6: "mobile", 7: "other"};
// Contacts on one page of the list.
var CONTACTS_PAGE = 50;
// The page counts the contacts up to this many; a longer list is said to
// have this many or more (the contact table's back-end counts them in one
// step, its cost growing with the count; one without such a count walks
// them).
var COUNT_MOST = 1000;
// A contact's name has at most this many characters (the contact store's key).
var NAME_MAX = 63;
// A stored name part or comment has fewer characters than this (the
// contact store's fields).
var FIELD_UNITS = 128;
// The fields of a contact's names; the comment has several lines.
var NAME_FIELDS = [["title", "Title"], ["first_name", "First name"], ["middle_name", "Middle name"],
                   ["last_name", "Last name"], ["comment", "Comment", true]];

// A field of NAME_FIELDS with the value.
function nameField(n, value) {
    return (n[2] ? Site.area : Site.field)(n[1], n[0], value);
}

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

// The contact's addresses: [{index, item, place, kind, category, value}].
function addressesOf(contact) {
    var out = [];
    for (var i = 0; i < contact.info.count; i++) {
        var item = contact.info.get(i);
        if (item && item.is_address && item.item > 0 && item.value !== undefined)
            out.push({index: i, item: item.item, place: item.category, kind: ADDRESS_ITEMS[item.item] || "Address",
                      category: CATEGORIES[item.category] || "", value: item.value});
    }
    return out;
}

// The index of the contact's address the form names: the one at its
// position when that is still it, else the first of its kind, place and
// value (another tab removed one before it); -1 when none is there.
function addressNamed(c, f) {
    var item = Number(f.item), category = Number(f.category), value = String(f.value === undefined ? "" : f.value);
    var same = function (it) {
        return it && it.is_address && it.item === item && it.category === category && String(it.value) === value;
    };
    var index = Number(f.index);
    if (Math.floor(index) === index && index >= 0 && same(c.info.get(index)))
        return index;
    for (var i = 0; i < c.info.count; i++)
        if (same(c.info.get(i)))
            return i;
    return -1;
}

// A contact's row; refused: the refused form of this contact ({f, message})
// or null.
function contactRow(c, refused) {
    // The forms and links name the contact by its name's key as well, so
    // that every stored name comes back as it is.
    var name = String(c.name), key = Site.keyOf(name);
    var addresses = addressesOf(c).map(function (a) {
        return "<li>" + text(a.kind) + (a.category ? " (" + text(a.category) + ")" : "") + ": " + text(a.value) +
               " " + Site.button("/contacts", {op: "unaddress", name: name, index: a.index, item: a.item,
                                               category: a.place, value: a.value, key: key}, "Remove") + "</li>";
    });
    var address = refused && refused.f.op === "address" ? refused : null;
    var change = refused && refused.f.op === "change" ? refused : null;
    var names = namesOf(c), fields = "";
    for (var i = 0; i < NAME_FIELDS.length; i++)
        fields += nameField(NAME_FIELDS[i], change ? change.f[NAME_FIELDS[i][0]] : names[i]);
    // What the change form shows, as stored (a refused form: what it had
    // shown): a save stores only what the user changed.
    var shown = Site.shownFields(NAME_SHOWN, names, change && change.f);
    return "<tr class='contact'>" + Site.cell(name) + Site.cell(c.full_name) + "<td><ul class='addresses'>" +
           addresses.join("") + "</ul>" + (address ? beside(address.message) : "") +
           "<form method='post' action='/contacts' class='address'>" + Site.hidden("op", "address") +
           Site.hidden("name", name) + Site.hidden("key", key) + addressFields(address ? address.f : {}, "Kind") +
           "<button>Add address</button></form></td><td>" +
           "<details" + (change ? " open" : "") + "><summary>Change</summary>" +
           (change ? beside(change.message) : "") +
           "<form method='post' action='/contacts' class='change'>" +
           Site.hidden("op", "change") + Site.hidden("name", name) + Site.hidden("key", key) + shown + fields +
           "<button>Save</button></form></details>" +
           Site.button("/contacts", {op: "delete", name: name, key: key}, "Delete", "delete") + "</td></tr>";
}

// A refused form's reason beside the form (the page's message line says
// it at the top as well).
function beside(message) {
    return "<p class='error beside'>" + text(message) + "</p>";
}

// The link to the list from the contact of the name on (by its key, which
// any name has).
function fromLink(id, name, label) {
    return "<a id='" + id + "' href='/contacts" + (name ? "?key=" + Site.keyOf(name) : "") + "'>" + text(label) +
           "</a>";
}

// The page; f: the posted form, shown again beside its reason where it
// was refused; report: what an import took and refused (HTML), or none;
// from: the name the page of the list starts at ("" for the first).
function listPage(http, session, code, message, f, report, from) {
    var refused = code !== 200 && f && (f.op === "add" || f.op === "change" || f.op === "address")
                      ? {f: f, message: message} : null;
    var added = refused && refused.f.op === "add" ? refused.f : null;
    from = String(from || "");
    if (from.length > NAME_MAX)
        from = "";
    var rows = [], more = "";
    var c = from.length ? Contact.scan(from) : Contact.first();
    while (c) {
        if (rows.length === CONTACTS_PAGE) {
            more = String(c.name);
            c.done();
            break;
        }
        var mine = refused && refused.f.op !== "add" && String(refused.f.name) === String(c.name);
        rows.push(contactRow(c, mine ? refused : null));
        var next = c.next();
        c.done();
        c = next;
    }
    // Before the list: how many contacts there are, the other pages and
    // the forms below it.
    var count = Contact.count(COUNT_MOST);
    var pages = "<p id='contact-pages'>" +
                (count === null ? "" : "<span id='contact-count'>" + count +
                                       (count === COUNT_MOST ? " or more contacts" : count === 1 ? " contact" : " contacts") +
                                       (rows.length ? " (" + rows.length + " shown)" : "") + ".</span> ") +
                (from.length ? fromLink("first-contacts", "", "First contacts") + " " : "") +
                (more ? fromLink("next-contacts", more, "Next contacts") + " " : "") +
                "<a id='to-add' href='#add'>New contact</a> <a id='to-import' href='#import'>Import</a></p>";
    Site.page(http, session, code, "Contacts",
              Site.notice(message, code !== 200) + (report || "") + pages +
              Site.table("contacts", ["Contact", "Name", "Addresses", ""], rows,
                         from.length ? "No contacts from here on." : "No contacts yet.") +
              "<h2>New contact</h2>" + (added ? beside(message) : "") +
              "<form method='post' action='/contacts' id='add'>" + Site.hidden("op", "add") +
              Site.field("Contact *", "name", added ? added.name : "", " required") +
              NAME_FIELDS.map(function (n) { return nameField(n, added ? added[n[0]] : ""); }).join("") +
              "<br>" + addressFields(added || {}, "Address kind") + "<button>Add</button></form>" +
              importForm());
}

// ---- Import from a CSV file ----

// The import formats of CSV files: every format the engine offers but its
// own document format ("Ostrel XML", the export/import of users).
var EXCHANGE_FORMAT = "Ostrel XML";
var CSV_CHARSETS = [["UTF-8", "UTF-8"], ["WINDOWS-1252", "Windows (Western European)"],
                    ["ISO-8859-1", "ISO 8859-1 (Latin-1)"]];

function csvFormats() {
    return (Importer.formats() || []).map(String).filter(function (name) { return name !== EXCHANGE_FORMAT; });
}

// What each format of the shipped map file reads: the exports whose first
// line names these columns (a format of another map file is said to read
// the columns its map file names).
var FORMAT_READS = {
    "Address book CSV (name parts)":
        "exports whose first line names \u201cFirst Name\u201d, \u201cMiddle Name\u201d, \u201cLast Name\u201d " +
        "and \u201cE-mail Address\u201d, \u201cBusiness Phone\u201d, \u201cMobile Phone\u201d",
    "Address book CSV (display name)":
        "exports whose first line names \u201cFirst Name\u201d, \u201cLast Name\u201d, \u201cDisplay Name\u201d " +
        "and \u201cPrimary Email\u201d, \u201cWork Phone\u201d, \u201cMobile Number\u201d"
};

function importForm() {
    var formats = csvFormats();
    if (!formats.length)
        return "<h2 id='import'>Import from a CSV file</h2><p id='no-csv'>No CSV formats are installed: the address-book " +
               "maps (*.map) belong beside the service.</p>";
    return "<h2 id='import'>Import from a CSV file</h2>" +
           "<form id='csv-import' method='post' action='/contacts/import' enctype='multipart/form-data'>" +
           "<label>CSV file <input type='file' name='csv' accept='.csv,text/csv'></label> " +
           "<label>Format <select name='format'>" +
           formats.map(function (n) { return "<option value='" + text(n) + "'>" + text(n) + "</option>"; }).join("") +
           "</select></label> <label>Characters <select name='charset'>" +
           CSV_CHARSETS.map(function (c) { return "<option value='" + c[0] + "'>" + text(c[1]) + "</option>"; })
               .join("") + "</select></label>" +
           Site.help("The address book's export: its first line names the columns, each further line is one " +
                     "contact. Lines that cannot be taken (a contact that exists already, an address that is " +
                     "not of its column's kind, no name) are listed with the reason; the others are added. " +
                     "Columns the format does not read are named; a file with none of the format's name or " +
                     "address columns is refused. Choose the characters the file was written in.") +
           "<ul id='csv-formats'>" + formats.map(function (n) {
               return "<li>" + text(n) + ": " + text(FORMAT_READS[n] || "the columns its map file names") + "</li>";
           }).join("") + "</ul>" +
           "<button>Import</button></form>";
}

// The names of the session user's contacts, null when there are more than
// NAMES_LISTED (the report then gives the count alone).
var NAMES_LISTED = 200;
function contactNames() {
    var names = {}, n = 0;
    for (var c = Contact.first(); c; ) {
        if (++n > NAMES_LISTED) {
            c.done();
            return null;
        }
        names[String(c.name)] = true;
        var next = c.next();
        c.done();
        c = next;
    }
    return names;
}

// The report of an import: the contacts it took (by name when known, else
// their count), the columns it did not read, where it stopped, and how many
// lines it refused (every line of a record that ran over several), the
// first refused records (those the import kept) each with the reason;
// result: the import's result, or none.
function importReport(took, count, result) {
    var all = result && result.refused || [];
    var refused = all.filter(function (r) { return r.column >= 0; });
    var notes = all.filter(function (r) { return r.column === NOTE; });
    var stop = all.filter(function (r) { return r.column === STOPPED; })[0];
    var refusedCount = result ? Number(result.refused_count) : 0;
    var refusedLines = result ? Number(result.refused_lines) : 0;
    var out = ["<section id='import-report'>"];
    out.push("<p id='took'>" + (took && took.length ? "Took " + took.length +
                                (took.length === 1 ? " contact: " : " contacts: ") + text(took.join(", ")) + "."
                                : count ? "Took " + count + (count === 1 ? " contact." : " contacts.")
                                : "Took no contacts.") + "</p>");
    notes.forEach(function (n) { out.push("<p class='unread'>" + text(n.text) + "</p>"); });
    if (stop)
        out.push("<p id='stopped' class='error'>" + text("Stopped at line " + stop.line + ": " + stop.text) + "</p>");
    if (refusedCount) {
        out.push("<p id='refused-count' class='error'>Refused " + refusedLines +
                 (refusedLines === 1 ? " line" : " lines") +
                 (refusedCount > refused.length ? " (the first " + refused.length + " listed, " +
                                                  (refusedCount - refused.length) + " more not)" : "") +
                 ":</p><table id='refused'><tr class='head'><th>Line</th><th>Why</th></tr>");
        refused.forEach(function (r) {
            out.push("<tr class='refused'>" + Site.cell(r.line) + Site.cell(r.text) + "</tr>");
        });
        out.push("</table>");
    }
    out.push("</section>");
    return out.join("");
}

// The columns of an import's result that are no refused line: a note on
// the whole file, and where the import stopped.
var NOTE = -1, STOPPED = -2;

// The answer of an import: the list page, or, when the session ended
// meanwhile, the page without the list.
function importAnswer(http, session, code, message, report) {
    if (session.user)
        return listPage(http, session, code, message, null, report);
    Site.page(http, session, code, "Contacts", Site.notice(message, code !== 200) + report +
              "<p id='session-ended'>The session ended during the import: <a href='/contacts'>sign on again</a> " +
              "to see the contacts.</p>");
}

function contactsImport(http, session) {
    if (Site.gate(http, session, "/contacts/import") || Site.postOnly(http, session))
        return;
    var multipart = /^multipart\/form-data/i.test(String(http.request.headers.content_type || ""));
    if (!multipart || String(http.request.search || "").length) {
        while (http.request.read().length) {}
        return listPage(http, session, 400, "Not done: the CSV file is uploaded with the page's form.");
    }
    var before = Site.storedFiles();
    var form = http.request.formdata() || {};
    if (!session.user)
        return importAnswer(http, session, 400, "Not done: the session ended while the file was sent; nothing was " +
                            "imported.", "");
    var name = form.csv !== undefined ? String(form.csv) : "";
    // The upload is read, not kept: it goes after the answer, or at the
    // next start when the service stops before.
    var file = name && !before[name] ? File.source(name) : null;
    if (!file)
        return listPage(http, session, 400, "Not done: no CSV file was uploaded.");
    var format = String(form.format || ""), charset = String(form.charset || "UTF-8");
    var known = csvFormats().indexOf(format) >= 0 &&
                CSV_CHARSETS.some(function (c) { return c[0] === charset; });
    var had = contactNames(), result = {}, failure = null;
    if (known) {
        try {
            var importer = new Importer(format, charset, false, false);
            importer.write(file);
            importer.finish(result);
        } catch (e) {
            failure = e && e.message ? e.message : String(e);
        }
    }
    // Without the session (ended during the import) the file's handle
    // has ended with it.
    if (session.user)
        file.done(File.DELETE);
    if (!known)
        return listPage(http, session, 400, "Not done: no such CSV format or characters.");
    var now = had && session.user ? contactNames() : null, took = now ? [] : null;
    for (var n in now)
        if (!had[n])
            took.push(n);
    // A failed import may have taken contacts before it failed: they are
    // named when known, else said to stay.
    if (failure !== null || result.contacts === undefined)
        return importAnswer(http, session, 400, "Not done: " + (failure || "the import failed."),
                            took && took.length ? importReport(took, took.length)
                            : took ? "" : "<p id='took'>Any contacts it took before this stay in the list.</p>");
    // Every line not imported counts: a refused record may run over several.
    var refusedLines = Number(result.refused_lines);
    var stop = result.refused.filter(function (r) { return r.column === STOPPED; })[0];
    var noted = result.refused.some(function (r) { return r.column === NOTE; });
    importAnswer(http, session, 200, "Imported " + result.contacts + (result.contacts === 1 ? " contact" : " contacts") +
                 (refusedLines ? "; refused " + refusedLines + (refusedLines === 1 ? " line" : " lines") : "") +
                 (stop ? "; stopped at line " + stop.line : "") + "." + (noted ? " Some columns were not read." : ""),
                 importReport(took, result.contacts, result));
}

// The fields of a contact's names as Site.changes takes them, but for what
// each holds (namesOf).
var NAME_SHOWN = NAME_FIELDS.map(function (n) { return {name: n[0], label: n[1], area: !!n[2], most: FIELD_UNITS}; });

// The contact's names, as its change form shows them, in the order of
// NAME_FIELDS. The Contacts page has these for each contact it lists.
function namesOf(c) {
    var out = new Array(NAME_FIELDS.length);
    for (var i = 0; i < NAME_FIELDS.length; i++)
        out[i] = String(c[NAME_FIELDS[i][0]] || "");
    return out;
}

// The contact's names as its change form shows them (Site.changes).
function namesShown(c) {
    var names = namesOf(c);
    return NAME_SHOWN.map(function (x, i) {
        return {name: x.name, label: x.label, area: x.area, most: x.most, stored: names[i]};
    });
}

// Sets the contact's names from the form: the fields the user changed from
// what the form showed; what changed elsewhere since stays, and a field
// changed both here and elsewhere refuses the save (Site.changes). A field
// as it stands keeps what is stored (a comment its line breaks).
function setNames(c, f) {
    var changed = Site.changes(namesShown(c), f, "the contact");
    NAME_FIELDS.forEach(function (n) {
        if (!changed[n[0]])
            return;
        var value = String(f[n[0]] || "");
        if (n[2])
            value = Site.lines(value);
        c[n[0]] = value;
        if (String(c[n[0]] || "") !== value)
            throw n[1] + " is too long";
    });
}

// What an address of each kind is, for the reasons.
var KIND_WORDS = {1: "an e-mail address", 2: "a telephone number", 3: "a mobile number", 4: "a fax number",
                  5: "a video number", 7: "a Yahoo name", 8: "an MSN address", 9: "an AIM name", 10: "an ICQ number",
                  11: "an IRC name"};

// Why the value is no address of the kind, "" when it is one: the kind's
// own rule, as the contact store applies it.
function addressProblem(item, value) {
    if (new Address(item, value).address_type !== undefined)
        return "";
    var hint = item === 1 && new Address(2, value).address_type !== undefined
                   ? " (for a telephone number choose the kind Phone or Mobile)" : "";
    return "\u201c" + value + "\u201d is not " + KIND_WORDS[item] + hint;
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
    var problem = addressProblem(item, value);
    if (problem)
        throw problem;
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
    if (name.length > NAME_MAX)
        throw "the name is too long: a contact's name has at most " + NAME_MAX + " characters";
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
        if (!made.done(Contact.COMMIT))
            throw "the contact store refused the contact" + (String(f.value || "").trim() ? " with this address" : "");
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
            var index = addressNamed(c, f);
            if (index < 0)
                throw "no such address: " + String(f.value || "") + " is no longer an address of the contact";
            c.info.delete(index);
            done = "Address removed.";
        } else if (f.op === "delete") {
            if (!c.done(Contact.DELETE))
                throw "the contact store did not delete the contact";
            return "Contact deleted.";
        } else {
            throw "unknown operation";
        }
    } catch (e) {
        c.done(Contact.ABANDON);
        throw e;
    }
    if (!c.done(Contact.COMMIT))
        throw "the contact store refused the change";
    return done;
}

function contacts(http, session) {
    if (Site.gate(http, session, "/contacts"))
        return;
    var f = Site.form(http);
    // A listed contact's forms and links name it by its key as well.
    if (f.key !== undefined) {
        var named = Site.ofKey(f.key, NAME_MAX);
        if (named === null)
            return listPage(http, session, 400, "Not done: no such contact", null, "", "");
        f.name = f.from = named;
    }
    if (http.request.method === "POST" && f.op === "delete" &&
        !Site.confirmed(http, session, f, "/contacts", "Delete a contact",
                        "Delete the contact " + f.name + " with their addresses?", "Delete"))
        return;
    var r = Site.posted(http, function () { return work(f); });
    // The list starts at the contact worked on; after a deletion, or a
    // refused new contact, at the first.
    var at = http.request.method !== "POST" ? f.from
             : f.op === "delete" || (f.op === "add" && r.code !== 200) ? "" : f.name;
    listPage(http, session, r.code, r.message, f, "", at);
}

new HTTPHandler("", "/contacts", contacts);
new HTTPHandler("", "/contacts/import", contactsImport);
