// A release's service for the setup tests whose first start is slow once, as on a PC whose disk or
// scanner holds a new runtime at its first start: the first start on this PC leaves a mark in
// ZEVIK-local and waits past the host's 30 s start-up deadline before it would listen; every later start
// listens on the loopback address and announces its panel at once. It stops in order when asked.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const FIRST_START_MS = 40000;
const mark = join(process.env.LOCALAPPDATA || '.', 'ZEVIK-local', 'slow-once-started');

const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end('ZEVIK\n');
});

function serve() {
    server.listen(0, '127.0.0.1', () => {
        const token = randomBytes(32).toString('base64url');
        process.stdout.write(`Local development address: http://127.0.0.1:${server.address().port}/#setup=${token}\n`);
    });
}

if (existsSync(mark)) {
    serve();
} else {
    writeFileSync(mark, 'started\n');
    setTimeout(serve, FIRST_START_MS);
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
    if (line.trim() === 'shutdown') process.exit(0);
});
lines.on('close', () => process.exit(0));
