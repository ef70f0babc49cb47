// Times as the pages and the notifications show them, with their zone:
// "December 14, 2026 10:00:00 UTC", or "... UTC+01:00" where the service's
// local time is another. The global object "Times"; the other scripts use
// it only while they serve a request or deliver.

var Times = (function () {
    var MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
                  "October", "November", "December"];

    function two(n) {
        return (n < 10 ? "0" : "") + n;
    }

    // The zone of a local time that is offsetMinutes ahead of UTC.
    function zone(offsetMinutes) {
        if (!offsetMinutes)
            return "UTC";
        var ahead = Math.abs(offsetMinutes);
        return "UTC" + (offsetMinutes < 0 ? "-" : "+") + two(Math.floor(ahead / 60)) + ":" + two(ahead % 60);
    }

    // The local time of seconds since 1970 with its zone; "" for none.
    function local(secs) {
        if (secs === undefined || secs === null || !isFinite(Number(secs)) || Number(secs) <= 0)
            return "";
        var d = new Date(Number(secs) * 1000);
        return MONTHS[d.getMonth()] + " " + two(d.getDate()) + ", " + d.getFullYear() + " " + two(d.getHours()) +
               ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + " " + zone(-d.getTimezoneOffset());
    }

    return Object.freeze({local: local});
})();
globalThis.Times = Times;
