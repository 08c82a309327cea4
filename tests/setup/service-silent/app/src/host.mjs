// A broken release's service for the setup tests: it never announces its address, and stops in order
// when the host asks it to.
import { createInterface } from 'node:readline';

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
    if (line.trim() === 'shutdown') process.exit(0);
});
lines.on('close', () => process.exit(0));
