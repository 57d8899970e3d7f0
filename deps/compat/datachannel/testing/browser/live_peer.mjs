// Headless system Chromium running peer_page.html as a live peer of the rtc
// layer. Lines on stdin and stdout are "kind payload" with \\, \n and \r
// escaped; the test process owns and bounds this process.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const escape = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r');
const unescape = (text) => text.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c === 'r' ? '\r' : c));
const out = (kind, payload = '') => process.stdout.write(`${kind} ${escape(payload)}\n`);

const browser = await chromium.launch({
  executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
  // Loopback candidates without mDNS names, media played without a gesture.
  args: ['--no-sandbox', '--headless=new', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
  timeout: 30000,
});
const page = await browser.newPage();
page.on('pageerror', (error) => out('error', String(error)));
await page.exposeFunction('bvEmit', out);
await page.goto(pathToFileURL(new URL('peer_page.html', import.meta.url).pathname).href);
out('ready');

let pending = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const space = line.indexOf(' ');
  const kind = space < 0 ? line : line.slice(0, space);
  const payload = space < 0 ? '' : unescape(line.slice(space + 1));
  // In order, as the page would take them from a signalling channel.
  pending = pending.then(() => page.evaluate(([k, p]) => window.bvCommand(k, p), [kind, payload]))
    .catch((error) => out('error', String(error)));
});
lines.on('close', async () => {
  await pending;
  await browser.close();
  process.exit(0);
});
