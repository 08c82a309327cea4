// A broken release's service for the setup tests: it announces an address but listens nowhere, and
// stops in order when the host asks it to.
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';

process.stdout.write(`Local development address: http://127.0.0.1:9/#setup=${randomBytes(32).toString('base64url')}\n`);
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
    if (line.trim() === 'shutdown') process.exit(0);
});
lines.on('close', () => process.exit(0));
