// Soak pages, installed by scripts/soak.sh in its temporary run folder only
// (never part of the default site in js/).
//   /soak/journal?n=<count>  writes count journal entries for the signed-on
//                            user (one item each) and commits them
//   /soak/stats[?gc=1]       the engine's memory and resource counts as JSON
//                            (after a full garbage collection with gc=1)
var soakWritten = 0;
var soakBase = Math.floor(Date.now() / 1000) - 86400;

function soakAnswer(http, code, type, body) {
    http.response.code = code;
    http.response.message = code === 200 ? "OK" : "Error";
    http.response.content_type = type;
    http.response.headers.cache_control = "no-store";
    http.response.write(body);
}

function soakJournal(http, session) {
    if (!session.user)
        return soakAnswer(http, 401, "text/plain", "sign on first\n");
    var m = /(?:^|[?&])n=(\d{1,5})/.exec(String(http.request.search || ""));
    var n = m ? Number(m[1]) : 1, done = 0;
    for (var i = 0; i < n; i++) {
        var k = soakWritten++;
        var entry = Journal.create(soakBase + Math.floor(k / 1000000), k % 1000000);
        if (!entry)
            continue;
        entry.info.add("id_2_2_1_0", "soak" + k + "@example.org");
        if (entry.done(Journal.COMMIT))
            done++;
    }
    soakAnswer(http, 200, "text/plain", "written " + done + " of " + n + "\n");
}

function soakStats(http, session) {
    if (/(?:^|[?&])gc=1/.test(String(http.request.search || "")))
        peek.javascript.gc();
    var out = {written: soakWritten, blocks_in_use: peek.memory.blocks_in_use,
               bytes_allocated: peek.memory.bytes_allocated, resources: {}};
    var names = Object.getOwnPropertyNames(peek.resource);
    for (var i = 0; i < names.length; i++) {
        var name = names[i], t = peek.resource[name];
        if (t && typeof t === "object")
            out.resources[name] = t.count;
    }
    soakAnswer(http, 200, "application/json", JSON.stringify(out) + "\n");
}

new HTTPHandler("", "/soak/journal", soakJournal);
new HTTPHandler("", "/soak/stats", soakStats);
