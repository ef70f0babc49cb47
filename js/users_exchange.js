// The administrator's pages for moving users between installations:
//   /admin/users          a page with the download link and an upload form;
//   /admin/users/export   every user as one document (the page's link saves
//                         it as users.xml);
//   /admin/users/import   imports the uploaded document (a form field "doc"),
//                         users that exist already are updated.
// Without a sign-on the answer is 401 (a browser then asks for the name and
// password); a signed-on user who is no administrator gets 403.

var EXCHANGE_FORMAT = "Ostrel XML";

function exchangeRefused(http, session) {
    if (session.user && session.administrator)
        return false;
    http.response.code = session.user ? 403 : 401;
    http.response.message = session.user ? "Forbidden" : "Unauthorized";
    http.response.content_type = "text/html";
    http.response.write(session.user ? "<p>For administrators only.</p>" : "<p>Please sign on.</p>");
    return true;
}

function exchangePage(http, session) {
    if (exchangeRefused(http, session))
        return;
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/html";
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    http.response.write(
        "<!DOCTYPE html><html><head><title>Users</title></head><body>",
        "<h1>Users</h1>",
        "<p><a id='export' href='/admin/users/export' download='users.xml'>Download all users</a></p>",
        "<form id='import' method='post' action='/admin/users/import' enctype='multipart/form-data'>",
        "<input type='file' name='doc'><input type='submit' value='Import'></form>",
        "</body></html>");
}

function exchangeExport(http, session) {
    if (exchangeRefused(http, session))
        return;
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = Exporter.mime_type(EXCHANGE_FORMAT);
    http.response.charset = "UTF-8";
    http.response.headers.cache_control = "no-store";
    var exporter = new Exporter(EXCHANGE_FORMAT, "UTF-8");
    for (var user = User.first(); user; ) {
        exporter.write(user);
        var next = user.next();
        user.done();
        user = next;
    }
    exporter.finish();
}

function exchangeImport(http, session) {
    if (exchangeRefused(http, session))
        return;
    var form = http.request.formdata();
    var file = form && form.doc ? File.find(form.doc) : null;
    http.response.content_type = "text/html";
    http.response.charset = "UTF-8";
    if (!file) {
        http.response.code = 400;
        http.response.message = "Bad Request";
        http.response.write("<p id='result'>No document was uploaded.</p>");
        return;
    }
    var counts = {};
    var failure = null;
    try {
        var importer = new Importer(EXCHANGE_FORMAT, "UTF-8", true, true);
        importer.write(file);
        importer.finish(counts);
    } catch (e) {
        failure = e.message;
    }
    file.done(File.DELETE);
    if (failure !== null || counts.users === undefined) {
        http.response.code = 400;
        http.response.message = "Bad Request";
        http.response.write("<p id='result'>", entity_encode(String(failure || "The import failed.")), "</p>");
        return;
    }
    http.response.code = 200;
    http.response.message = "OK";
    http.response.write("<p id='result'>Imported ", counts.users, " users, ", counts.contacts, " contacts, ",
                        counts.accounts, " accounts, ", counts.rules, " rules and ", counts.profiles,
                        " profiles.</p>");
}

new HTTPHandler("text/html", "/admin/users", exchangePage);
new HTTPHandler("", "/admin/users/export", exchangeExport);
new HTTPHandler("", "/admin/users/import", exchangeImport);
