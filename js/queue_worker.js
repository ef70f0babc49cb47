// The delivery queue worker: the engine calls deliver() when records of an
// account's queue are due. Each due record names a journal entry; the entry
// goes out through the account, as a short notification or, where the
// account's type sends whole messages, streamed through a sender. What was
// delivered is deleted from the queue; what failed stays, and the engine
// offers it again later.

// The text of a journal entry: the message text its event carried (a text
// item outside the header items of class Item.CLASS_LOG, which hold the
// names and addresses of a mail's From, To, ...); for a message kept in a
// stored file (mail, news, a fax) who sent it, what and the date it
// carries (with its zone), one line each; else its subject, which is the text of a short message.
function entryText(entry) {
    var info = entry.info;
    for (var i = 0; info && i < info.count; i++) {
        var item = info.get(i);
        if (item.is_unicode && item.cls !== Item.CLASS_LOG && item.value)
            return String(item.value);
    }
    if (!entry.file)
        return entry.subject ? String(entry.subject) : "";
    var from = [entry.originator_name, entry.originator ? "<" + entry.originator + ">" : ""];
    var lines = ["From: " + from.filter(function (s) { return s; }).join(" ")];
    if (entry.subject)
        lines.push("Subject: " + entry.subject);
    lines.push("Date: " + Times.local(entry.secs));
    return lines.join("\r\n");
}

// Delivers one journal entry through the account; true when it went out.
function deliverEntry(account, entry) {
    var subject = entry.subject ? String(entry.subject) : "";
    var text = entryText(entry);
    try {
        if (account.sends) {
            var sender = account.create_sender(account.address, subject);
            if (sender) {
                sender.write(text);
                return sender.done();
            }
        }
        return account.notify(account.address, subject, "text/plain", text) === true;
    } catch (e) {
        return false; // the account's type refused it: try again later
    }
}

function deliver(account, session) {
    var record = Queue.first(account.account_type, account.address);
    while (record && record.is_due) {
        var delivered = false;
        var entry = Journal.find(record.secs, record.microsecs);
        if (entry) {
            delivered = deliverEntry(account, entry);
            entry.done();
        }
        var next = record.next();
        record.done(delivered ? Queue.DELETE : Queue.ABANDON);
        // A failure ends this run: the engine retries the account later.
        if (!delivered) {
            if (next)
                next.done();
            break;
        }
        record = next;
    }
    if (record)
        record.done();
}

new QueueWorker("", "", deliver);
