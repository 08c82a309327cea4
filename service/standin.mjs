// Stand-in ZEVIK service: a small local panel behind a setup token, run by the desktop host as its child.
//
// What the desktop host (ZEVIK.exe) expects of the program it starts as
//     runtime\node.exe app\src\host.mjs --desktop-stdio      (working directory: app\)
// and what this file does to keep it:
// - Standard output carries UTF-8 lines ending in LF, none longer than 32767 bytes. Two kinds mean
//   something to the host; it ignores every other line:
//     "Local development address: http://127.0.0.1:PORT/#setup=TOKEN"
//         within 30 s of the start; PORT is 1 to 65535, TOKEN 32 to 128 characters of A-Z a-z 0-9 - _
//         and nothing after it. The host opens that URL in the user's browser (and again on request);
//         it keeps the first such line only.
//     "Desktop update installer: PATH"
//         at any time before the exit. The host starts the last acceptable one after this process has
//         ended; it accepts only an existing <local app data>\ZEVIK-local\updates\ZEVIK-<0-9 a-f . ->.exe,
//         the folder as the shell's lookup (CSIDL_LOCAL_APPDATA) reports it, not %LOCALAPPDATA%.
// - Standard input: the host writes the line "shutdown" once and then closes the pipe, so the end of
//   input means the same. The process must then exit within 45 s, or its job is terminated.
// - Exit code 0 is an orderly end; any other code is a failure, shown to the user as an unexpected end
//   unless the host had asked for the stop. Whatever the code, the host ends with its child.
// - Standard error goes to NUL. ZEVIK_DATA_DIR and ZEVIK_PUBLIC_ORIGIN are not in the environment.
// - Processes it starts must not inherit its standard output (the host sees the end of the service only
//   when the pipe closes), and all of them end with the host.
// - The token is a secret between the host, the browser and this process: it appears on standard output
//   in the address line alone, and nowhere else.
// docs/service-contract.md has every rule with what the user sees when it is broken.
//
// Its version is the one in app\package.json, which the release build writes; the panel page shows it.
//
// At its start it reads what the setup program's last run left in
// %LOCALAPPDATA%\ZEVIK-local\update-outcome.txt (LF-ended lines: "ZEVIK update outcome 1", then
// "version", "result", "reason" and "time", from newer setup programs "held", and after it "damaged yes"
// when a check found an installed file that differs), shows it on the panel
// page in the element "last-update" and journals it once; a file that is not exactly such a record is
// ignored as if absent. A record of its own version with the result "trying" is this very start: the
// setup program is watching whether this version runs.
//
// For demonstrations and tests: when ZEVIK_UPDATE_INSTALLER names a path (other than the setup program
// of this very version), it is announced as an update installer right after the address line, unless
// ZEVIK-local\held-versions.txt holds that version (then it journals "installer held" instead); when
// ZEVIK_SERVICE_LOG names a file, the service appends its lifecycle to it, one event a line
// ("outcome RESULT VERSION REASON", "version VERSION", "listening PORT", "announced installer",
// "installer held", "input shutdown", "input other", "input end", "exit CODE"), the token never among
// them.

import { createServer } from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { createInterface } from 'node:readline';
import { appendFileSync, closeSync, openSync, readFileSync, readSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';

const ADDRESS_PREFIX = 'Local development address: ';
const INSTALLER_PREFIX = 'Desktop update installer: ';

if (!process.argv.includes('--desktop-stdio')) {
    process.stderr.write('usage: node host.mjs --desktop-stdio\n');
    process.exit(2);
}

// The release's version, from app\package.json beside src\; "dev" for a copy run without one.
function ownVersion() {
    try {
        const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
        return /^[0-9A-Za-z.+-]{1,64}$/.test(version) ? version : 'dev';
    } catch {
        return 'dev';
    }
}
const version = ownVersion();

const OUTCOME_BYTES = 4096; // a record is under 200 bytes; anything longer is not one
// Setup programs before the held line wrote the first five lines alone; a "damaged yes" line follows the
// held line only when the check during a trial found an installed file that differs from its manifest.
const OUTCOME_RECORD = new RegExp(
    '^ZEVIK update outcome 1\n' +
    'version ([0-9A-Za-z.+-]{1,64})\n' +
    'result ([a-z-]{1,32})\n' +
    'reason ([a-z-]{1,32})\n' +
    'time [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n' +
    '(?:held (yes|no)\n(?:damaged (yes)\n)?)?$');

// After a rollback: whether the version is tried once more, as far as the record tells it.
const ROLLED_BACK_ENDS = { yes: '; bir daha denenmeyecek.', no: '; bir sonraki güncellemede yeniden denenecek.' };

// What the panel says of each result; a result not listed here is from a record this service cannot read.
const OUTCOME_TEXTS = {
    'installed': (v) => `ZEVIK ${v} kuruldu.`,
    'trying': (v) => `ZEVIK ${v} bu bilgisayarda deneniyor.`,
    'rolled-back': (v, reason, held) => `ZEVIK ${v} bu bilgisayarda çalışmadı ve geri alındı${ROLLED_BACK_ENDS[held] || '.'}`,
    'postponed': (v) => `ZEVIK ${v} ertelendi; bir sonraki kapanışta yeniden denenecek.`,
    'refused': (v, reason) => `ZEVIK ${v} kurulmadı (${reason}).`,
    'failed': (v, reason) => `ZEVIK ${v} kurulamadı (${reason}).`,
    'needs-full-setup': (v) => `ZEVIK ${v} için tam kurulum gerekiyor.`,
};

// The setup program's last outcome, or null when there is none that reads as a whole record. The file
// comes from outside this service, so it is read with a bound and taken only when every line fits.
function lastOutcome() {
    const local = process.env.LOCALAPPDATA;
    if (!local || !isAbsolute(local)) return null;
    let fd;
    try {
        fd = openSync(join(local, 'ZEVIK-local', 'update-outcome.txt'), 'r');
        const bytes = Buffer.alloc(OUTCOME_BYTES + 1);
        let length = 0;
        while (length < bytes.length) {
            const got = readSync(fd, bytes, length, bytes.length - length, null);
            if (got === 0) break;
            length += got;
        }
        if (length > OUTCOME_BYTES) return null;
        // A record is ASCII alone; any other byte fails the match, whatever its encoding.
        const match = OUTCOME_RECORD.exec(bytes.toString('latin1', 0, length));
        if (!match || !Object.hasOwn(OUTCOME_TEXTS, match[2])) return null;
        return { version: match[1], result: match[2], reason: match[3], held: match[4] || '', damaged: match[5] || '' };
    } catch {
        return null;
    } finally {
        if (fd !== undefined) closeSync(fd);
    }
}

// True when ZEVIK-local\held-versions.txt holds VERSION: listed alone (older setup programs), or with a
// count of failed trials of 2 or more. A version that failed once is announced again: it gets its second
// trial at the next update.
const HELD_BYTES = 65536;
function versionHeld(wanted) {
    const local = process.env.LOCALAPPDATA;
    if (!local || !isAbsolute(local)) return false;
    let text;
    try {
        const bytes = readFileSync(join(local, 'ZEVIK-local', 'held-versions.txt'));
        text = bytes.subarray(0, HELD_BYTES).toString('latin1');
    } catch {
        return false;
    }
    const lines = text.split('\n');
    if (lines[0] !== 'ZEVIK held versions 1') return false;
    return lines.slice(1).some((line) => {
        const match = /^([0-9A-Za-z.+-]{1,64})(?: ([0-9]{1,9}))?$/.exec(line);
        return match !== null && match[1] === wanted && (match[2] === undefined || Number(match[2]) >= 2);
    });
}

function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function outcomeLine(outcome) {
    if (!outcome) return '';
    const { version: v, result, reason, held, damaged } = outcome;
    const text = `Son güncelleme: ${OUTCOME_TEXTS[result](v, reason, held)}`;
    return `<p class="note" id="last-update" data-result="${escapeHtml(result)}" data-version="${escapeHtml(v)}" ` +
        `data-reason="${escapeHtml(reason)}" data-held="${escapeHtml(held)}"` +
        `${damaged ? ` data-damaged="${escapeHtml(damaged)}"` : ''}>${escapeHtml(text)}</p>\n`;
}

// 32 random bytes give 43 characters of the URL-safe Base64 alphabet, without padding.
const token = randomBytes(32).toString('base64url');
const tokenBytes = Buffer.from(token);

function tokenMatches(header) {
    const match = /^Bearer ([A-Za-z0-9_-]{1,128})$/.exec(header || '');
    if (!match) return false;
    const given = Buffer.from(match[1]);
    return given.length === tokenBytes.length && timingSafeEqual(given, tokenBytes);
}

const outcome = lastOutcome();

const PAGE = `<!doctype html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZEVIK paneli</title>
<link rel="stylesheet" href="/panel.css">
</head>
<body>
<main>
<h1>ZEVIK paneli</h1>
<p id="status" data-state="waiting">Bağlanıyor…</p>
<p class="note">Bu sayfa bu bilgisayardaki ZEVIK hizmetine bağlanır.</p>
<p class="note" id="version">Sürüm ${version}</p>
${outcomeLine(outcome)}</main>
<script src="/panel.js"></script>
</body>
</html>
`;

const STYLE = `body { font-family: sans-serif; background: #f4f6f8; color: #1d2733; margin: 0; }
main { max-width: 34rem; margin: 4rem auto; background: #fff; padding: 2rem 2.5rem; border-radius: 8px;
       box-shadow: 0 1px 4px rgba(0, 0, 0, .15); }
h1 { margin-top: 0; font-size: 1.6rem; }
#status { font-size: 1.25rem; font-weight: bold; }
#status[data-state="connected"] { color: #1a7f37; }
#status[data-state="refused"] { color: #b42318; }
.note { color: #5b6673; }
`;

// The token travels in the fragment, which the browser never sends; the page hands it to the service
// in a header and then drops it from the address bar and the history.
const SCRIPT = `(function () {
  var status = document.getElementById('status');
  function show(state, text) { status.setAttribute('data-state', state); status.textContent = text; }
  var match = /^#setup=([A-Za-z0-9_-]+)$/.exec(location.hash);
  if (!match) { show('refused', 'Kurulum anahtarı yok. Paneli ZEVIK simgesinden açın.'); return; }
  history.replaceState(null, '', location.pathname);
  fetch('/api/session', { headers: { Authorization: 'Bearer ' + match[1] }, cache: 'no-store' })
    .then(function (response) {
      if (response.ok) show('connected', 'Panel bağlandı: ZEVIK bu bilgisayarda çalışıyor.');
      else show('refused', 'Kurulum anahtarı geçersiz. Paneli ZEVIK simgesinden yeniden açın.');
    })
    .catch(function () { show('refused', 'ZEVIK hizmetine ulaşılamadı.'); });
})();
`;

const COMMON_HEADERS = {
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
};

function send(response, status, type, body, extra = {}) {
    response.writeHead(status, { ...COMMON_HEADERS, 'Content-Type': type, ...extra });
    response.end(body);
}

function handle(request, response) {
    const path = (request.url || '/').split('?')[0];
    if (request.method !== 'GET' && request.method !== 'HEAD') {
        send(response, 405, 'text/plain; charset=utf-8', 'method not allowed\n', { Allow: 'GET, HEAD' });
    } else if (path === '/') {
        send(response, 200, 'text/html; charset=utf-8', PAGE, {
            'Content-Security-Policy': "default-src 'self'; frame-ancestors 'none'",
        });
    } else if (path === '/panel.js') {
        send(response, 200, 'text/javascript; charset=utf-8', SCRIPT);
    } else if (path === '/panel.css') {
        send(response, 200, 'text/css; charset=utf-8', STYLE);
    } else if (path === '/api/session') {
        if (tokenMatches(request.headers.authorization)) {
            send(response, 200, 'application/json', JSON.stringify({ connected: true, service: 'ZEVIK', version }));
        } else {
            send(response, 401, 'application/json', JSON.stringify({ connected: false }));
        }
    } else {
        send(response, 404, 'text/plain; charset=utf-8', 'not found\n');
    }
}

// Written synchronously, so that the last event is on disk before the process ends.
function journal(event) {
    const file = process.env.ZEVIK_SERVICE_LOG;
    if (!file) return;
    try {
        appendFileSync(file, `${event}\n`);
    } catch {
        // The journal is an aid for tests and demonstrations; the service runs on without it.
    }
}

function exit(code) {
    journal(`exit ${code}`);
    process.exit(code);
}

if (outcome) journal(`outcome ${outcome.result} ${outcome.version} ${outcome.reason}`);

const server = createServer(handle);
let stopping = false;

// Closes the server, open browser connections included, and ends the process in order.
function stop() {
    if (stopping) return;
    stopping = true;
    server.close(() => exit(0));
    server.closeAllConnections();
}

function fail(what, error) {
    process.stderr.write(`ZEVIK service: ${what}: ${error && error.message ? error.message : error}\n`);
    exit(1);
}

server.on('error', (error) => fail('server', error));
// The host stops reading for good after an overlong line, and every later write fails. This service prints
// two short lines only, but it keeps the rule that it gives every service: such a failure ends nothing.
process.stdout.on('error', () => {});
process.on('uncaughtException', (error) => fail('unexpected error', error));

server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    journal(`version ${version}`);
    journal(`listening ${port}`);
    process.stdout.write(`${ADDRESS_PREFIX}http://127.0.0.1:${port}/#setup=${token}\n`);
    // An installer of this very version is no update: announced, it would install the same again.
    const installer = process.env.ZEVIK_UPDATE_INSTALLER;
    const ownInstaller = `zevik-${version}.exe`.toLowerCase();
    if (installer && !installer.toLowerCase().endsWith(`\\${ownInstaller}`)) {
        // A held version's setup program would refuse at once, and ZEVIK would close for nothing.
        const named = /\\ZEVIK-([0-9A-Za-z.+-]{1,64})\.exe$/i.exec(installer);
        if (named && versionHeld(named[1])) {
            journal('installer held');
        } else {
            process.stdout.write(`${INSTALLER_PREFIX}${installer}\n`);
            journal('announced installer');
        }
    }
});

// "shutdown" on its own line, or the end of the input, stops the service; other lines are ignored.
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
    const shutdown = line.trim() === 'shutdown';
    journal(shutdown ? 'input shutdown' : 'input other');
    if (shutdown) stop();
});
lines.on('close', () => {
    journal('input end');
    stop();
});
