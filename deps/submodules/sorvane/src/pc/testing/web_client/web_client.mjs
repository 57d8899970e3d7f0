// Headless system Chromium running web_client.html as a browser user of a
// host. Arguments: --playwright DIR (a folder whose node_modules holds
// playwright-core), --url, --user-id, --join TID@PASSWORD, [--relay-only].
// Lines on stdout are "kind payload"; lines on stdin are commands for the
// page ("hello", "input N", "qos COUNT GAP_MS", "frames N", "pair",
// "clip-hello", "clip-write ID TEXT", "clip-read ID", "close").
// It ends when stdin closes; the test process owns and bounds it.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const out = (kind, payload = '') => process.stdout.write(`${kind} ${payload.replace(/\n/g, '\\n')}\n`);

const { chromium } = createRequire(join(option('--playwright'), 'package.json'))('playwright-core');
const browser = await chromium.launch({
  executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
  // The signalling server's certificate is a throw-away one; candidates are
  // plain addresses; media plays without a gesture.
  args: ['--no-sandbox', '--headless=new', '--ignore-certificate-errors',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
  timeout: 30000,
});
const context = await browser.newContext({ ignoreHTTPSErrors: true });
const page = await context.newPage();
page.on('pageerror', (error) => out('error', String(error)));
await page.exposeFunction('bvEmit', out);
await page.goto(pathToFileURL(new URL('web_client.html', import.meta.url).pathname).href);
const start = { url: option('--url'), userId: option('--user-id'), join: option('--join'),
  relayOnly: args.includes('--relay-only') };
await page.evaluate((s) => window.bvCommand('start', s), JSON.stringify(start));
out('ready');

let pending = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const space = line.indexOf(' ');
  const kind = space < 0 ? line : line.slice(0, space);
  const payload = space < 0 ? '' : line.slice(space + 1);
  pending = pending.then(() => page.evaluate(([k, p]) => window.bvCommand(k, p), [kind, payload]))
    .catch((error) => out('error', String(error)));
});
lines.on('close', async () => {
  await pending;
  await browser.close();
  process.exit(0);
});
