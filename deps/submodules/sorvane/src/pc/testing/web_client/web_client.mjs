// Headless system Chromium running web_client.html as a browser user of a
// host. Arguments: --browser-kit DIR (the folder with chromium_page.mjs and
// playwright-core), --url, --user-id, --join TID@PASSWORD, [--relay-only].
// Lines on stdout are "kind payload"; lines on stdin are commands for the
// page ("hello", "input N", "qos COUNT GAP_MS", "frames N", "pair",
// "clip-hello", "clip-write ID TEXT", "clip-read ID", "close").
// It ends when stdin closes; the test process owns and bounds it.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const out = (kind, payload = '') => process.stdout.write(`${kind} ${payload.replace(/\n/g, '\\n')}\n`);

const { runPage } = await import(pathToFileURL(join(option('--browser-kit'), 'chromium_page.mjs')).href);
const start = { url: option('--url'), userId: option('--user-id'), join: option('--join'),
  relayOnly: args.includes('--relay-only') };
// The signalling server's certificate is a throw-away one.
await runPage({
  page: new URL('web_client.html', import.meta.url).pathname, out, args: ['--ignore-certificate-errors'],
  contextOptions: { ignoreHTTPSErrors: true },
  onLoad: (page) => page.evaluate((s) => window.bvCommand('start', s), JSON.stringify(start)),
});
