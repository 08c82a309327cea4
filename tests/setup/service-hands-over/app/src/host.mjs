// A release's service for the setup tests that finds a newer release at its first start: it listens
// and announces its address, then announces the newer setup program (2.0.0's, which the test puts in
// the updates folder) and exits with 0 to have it installed now, as the service contract allows.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

const newer = join(process.env.LOCALAPPDATA || '', 'ZEVIK-local', 'updates', 'ZEVIK-2.0.0.exe');
const server = createServer((request, response) => response.end('ZEVIK\n'));
server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    process.stdout.write(`Local development address: http://127.0.0.1:${port}/#setup=${randomBytes(32).toString('base64url')}\n`);
    process.stdout.write(`Desktop update installer: ${newer}\n`);
    // A moment later, as a service that has checked and downloaded its update.
    setTimeout(() => process.exit(0), 1000);
});
