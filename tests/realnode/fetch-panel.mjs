// Fetches a panel address from the Linux side as a browser there would, and prints what came back, one
// "key=value" a line: page (status of the page), title (its title), session (status and "connected" of
// the session API asked with the address's token) and wrong (status of the same with a wrong token).
const address = new URL(process.argv[2]);
const token = address.hash.replace(/^#setup=/, '');
const base = `${address.origin}/`;
// The same length, one character changed: refused only because it is not the token.
const wrong = token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A');

async function session(secret) {
    const response = await fetch(`${base}api/session`, { headers: { Authorization: `Bearer ${secret}` } });
    const body = await response.json().catch(() => ({}));
    return `${response.status} ${body.connected}`;
}

try {
    const page = await fetch(base);
    const html = await page.text();
    console.log(`page=${page.status}`);
    console.log(`title=${(/<title>([^<]*)<\/title>/.exec(html) || [])[1] || ''}`);
    console.log(`session=${await session(token)}`);
    console.log(`wrong=${await session(wrong)}`);
} catch (error) {
    console.log(`error=${error.message}`);
}
