// Headless system Chromium with one page of ours, driven by lines: the page
// emits through window.bvEmit(kind, payload) and takes commands through
// window.bvCommand(kind, payload), one stdin line "kind payload" each, in
// order. It prints "ready" once the page is loaded and ends when stdin
// closes. Test clients elsewhere import it from this folder, which holds
// playwright-core.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

export async function runPage({ page: pagePath, out, unescape = (text) => text, args = [], contextOptions = {},
  onLoad = async () => {} }) {
  const browser = await chromium.launch({
    executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
    // Candidates without mDNS names, media played without a gesture.
    args: ['--no-sandbox', '--headless=new', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required', ...args],
    timeout: 30000,
  });
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.on('pageerror', (error) => out('error', String(error)));
  await page.exposeFunction('bvEmit', out);
  await page.goto(pathToFileURL(pagePath).href);
  await onLoad(page);
  out('ready');

  let pending = Promise.resolve();
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const space = line.indexOf(' ');
    const kind = space < 0 ? line : line.slice(0, space);
    const payload = space < 0 ? '' : unescape(line.slice(space + 1));
    pending = pending.then(() => page.evaluate(([k, p]) => window.bvCommand(k, p), [kind, payload]))
      .catch((error) => out('error', String(error)));
  });
  lines.on('close', async () => {
    await pending;
    await browser.close();
    process.exit(0);
  });
}
