// Headless system Chromium running peer_page.html as a live peer of the rtc
// layer. Lines on stdin and stdout are "kind payload" with \\, \n and \r
// escaped; the test process owns and bounds this process.
import { runPage } from './chromium_page.mjs';

const escape = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r');
const unescape = (text) => text.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c === 'r' ? '\r' : c));
const out = (kind, payload = '') => process.stdout.write(`${kind} ${escape(payload)}\n`);

// Commands are taken in order, as the page would take them from a
// signalling channel.
await runPage({ page: new URL('peer_page.html', import.meta.url).pathname, out, unescape,
  args: ['--allow-loopback-in-peer-connection'] });
