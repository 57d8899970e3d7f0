// A person at headless Chromium using the web client the signalling
// server serves: it opens the page at --url and does what the lines on
// stdin say, the way a person would (typing, clicking, choosing files),
// and answers each with a line on stdout. The page is never told anything
// through a back door: what is read is what the page shows.
//
// Arguments: --browser-kit DIR (chromium_page.mjs's folder, which has
// playwright-core), --url URL, --trust-cert PEM (the server's certificate,
// trusted by its key), --downloads DIR, [--locale TAG].
//
// Commands and their answers ("failed <why>" when a step did not work):
//   connect ID PASSWORD     ID and password typed into the card, Connect
//                           pressed -> "submitted"
//   session                 the host's picture shows -> "session W H"
//   error                   the card shows a failure -> "error <rgb> <text>"
//   stage                   the session view's message -> "stage <text>"
//   pixels X,Y ...          colours of host pixels in the picture (from a
//                           canvas grab) -> "pixels RRGGBB ..."
//   click X Y               a click on host pixel (X, Y) -> "clicked"
//   type TEXT               typed at 25 keys a second, Shift held for
//                           capitals and shifted symbols -> "typed N"
//   target                  the frame rate the host agreed -> "target <text>"
//   stats                   the overlay's figures after 3 s -> "stats <fps> <latency ms>"
//   clipboard-set TEXT      the browser's clipboard holds TEXT -> "set"
//   clipboard-get           -> "clipboard <text>"
//   clipboard-send          the send button -> "notice <text>"
//   clipboard-copy          the copy button -> "notice <text>"
//   files                   the panel opened on the host's home -> "files <path>"
//   download NAME           -> "downloaded <size> <path>"
//   download-cancel NAME N  cancelled once N bytes came -> "cancelled <outcome> <downloads seen>"
//   upload PATH             into the folder shown -> "uploaded <outcome>"
//   upload-cancel PATH N    cancelled once N bytes are acknowledged -> "cancelled <outcome>"
//   fullscreen              the full-screen button -> "fullscreen <on> <keys locked>"
//   hold KEY                KEY pressed and kept down -> "held"
//   leave                   another tab comes to the front, then this one
//                           again -> "back"
//   signal                  the card's line about the server -> "signal <text>"
//   disconnect              -> "card <error text>"
//   wait-card               the card is back -> "card <error text>"
// Texts on stdout have their line breaks as "\n".
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { answerLines } from './answer_lines.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const say = (line) => process.stdout.write(`${line.replace(/\n/g, '\\n')}\n`);

const kit = option('--browser-kit');
const { chromium } = await import(pathToFileURL(join(kit, 'node_modules', 'playwright-core', 'index.mjs')).href);

// The certificate is trusted by the hash of its key, as a person's browser
// trusts a server's certificate; nothing else is waived.
const certificate = new X509Certificate(readFileSync(option('--trust-cert')));
const spki = createHash('sha256').update(certificate.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
const browser = await chromium.launch({
  executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless=new', `--ignore-certificate-errors-spki-list=${spki}`,
    '--disable-features=WebRtcHideLocalIpsWithMdns'],
  timeout: 30000,
});
const url = option('--url');
const context = await browser.newContext({
  acceptDownloads: true,
  locale: option('--locale') || 'en-US',
  viewport: { width: 1280, height: 800 },
  permissions: ['clipboard-read', 'clipboard-write'],
});
const page = await context.newPage();
page.on('pageerror', (error) => say(`pageerror ${error}`));
page.on('console', (message) => {
  if (message.type() === 'error') say(`console ${message.text()}`);
});
const downloads = [];
page.on('download', (download) => downloads.push(download));
await page.goto(url);
say('ready');

// Polls `predicate` in the page until it holds: the page's policy allows no
// evaluated strings, so Playwright's own waitForFunction cannot run there.
async function until(predicate, arg, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(predicate, arg)) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms`);
    await page.waitForTimeout(100);
  }
}

async function cardError() {
  await until(() => !document.getElementById('connect-view').hidden &&
    document.getElementById('connect-error').textContent !== '', null, 30000);
  return page.evaluate(() => {
    const error = document.getElementById('connect-error');
    return `${getComputedStyle(error).color.replace(/\s/g, '')} ${error.textContent}`;
  });
}

// A host pixel in page coordinates: the picture keeps its aspect inside the
// video element.
async function pagePoint(x, y) {
  return page.evaluate(([hx, hy]) => {
    const v = document.getElementById('screen');
    const box = v.getBoundingClientRect();
    const scale = Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
    const left = box.left + (box.width - v.videoWidth * scale) / 2;
    const top = box.top + (box.height - v.videoHeight * scale) / 2;
    return { x: left + (hx + 0.5) * scale, y: top + (hy + 0.5) * scale };
  }, [x, y]);
}

async function notice() {
  await until(() => !document.getElementById('notice').hidden, null, 20000);
  const text = await page.textContent('#notice-text');
  await page.evaluate(() => { document.getElementById('notice').hidden = true; });
  return text;
}

// The newest transfer row of `name`, once it ended.
async function transferEnded(name) {
  await until((n) => {
    const li = [...document.querySelectorAll('#transfers li')].find((item) => item.textContent.includes(n));
    return li && li.dataset.outcome;
  }, name, 120000);
}

async function waitBytes(name, bytes) {
  await until(([n, b]) => {
    const li = [...document.querySelectorAll('#transfers li')].find((item) => item.textContent.includes(n));
    return li && (Number(li.dataset.bytes || 0) >= b || li.dataset.outcome);
  }, [name, bytes], 60000);
}

const outcome = (name) => page.evaluate((n) => {
  const li = [...document.querySelectorAll('#transfers li')].find((item) => item.textContent.includes(n));
  return li ? li.dataset.outcome || 'running' : 'none';
}, name);

const commands = {
  async connect(id, password) {
    await page.locator('#remote-id').fill('');
    await page.locator('#remote-id').pressSequentially(id, { delay: 20 });
    await page.locator('#password').fill('');
    await page.locator('#password').pressSequentially(password || '', { delay: 20 });
    await page.click('#connect');
    return 'submitted';
  },
  async session() {
    await until(() => {
      const v = document.getElementById('screen');
      return !document.getElementById('session-view').hidden && v.videoWidth > 0 && v.readyState >= 2;
    }, null, 60000);
    return page.evaluate(() => {
      const v = document.getElementById('screen');
      return `session ${v.videoWidth} ${v.videoHeight}`;
    });
  },
  async error() {
    return `error ${await cardError()}`;
  },
  async stage() {
    return `stage ${await page.textContent('#stage-status')}`;
  },
  async pixels(...points) {
    const colours = await page.evaluate((list) => {
      const v = document.getElementById('screen');
      const canvas = document.createElement('canvas');
      canvas.width = v.videoWidth;
      canvas.height = v.videoHeight;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(v, 0, 0);
      return list.map((point) => {
        const [x, y] = point.split(',').map(Number);
        const [r, gr, b] = g.getImageData(x, y, 1, 1).data;
        return [r, gr, b].map((c) => c.toString(16).padStart(2, '0')).join('');
      });
    }, points);
    return `pixels ${colours.join(' ')}`;
  },
  async click(x, y) {
    const at = await pagePoint(Number(x), Number(y));
    await page.mouse.move(at.x, at.y, { steps: 4 });
    await page.mouse.down();
    await page.mouse.up();
    return 'clicked';
  },
  async type(...words) {
    const text = words.join(' ');
    const shifted = '~!@#$%^&*()_+{}|:"<>?';
    for (const character of text) {
      const shift = /[A-Z]/.test(character) || shifted.includes(character);
      if (shift) await page.keyboard.down('Shift');
      await page.keyboard.press(character === ' ' ? 'Space' : character);
      if (shift) await page.keyboard.up('Shift');
      await page.waitForTimeout(40);
    }
    return `typed ${[...text].length}`;
  },
  async target() {
    try {
      await until(() => /^\d+$/.test(document.getElementById('stat-target').textContent), null, 20000);
    } catch {
      // Whatever the page shows instead is the answer.
    }
    return `target ${await page.textContent('#stat-target')}`;
  },
  async stats() {
    if (await page.getAttribute('#stats', 'aria-pressed') !== 'true') await page.click('#stats');
    await page.waitForTimeout(3000);
    const [fps, latency] = await Promise.all([page.textContent('#stat-fps'), page.textContent('#stat-latency')]);
    return `stats ${fps} ${latency.replace(' ms', '')}`;
  },
  async 'clipboard-set'(...words) {
    await page.evaluate((text) => navigator.clipboard.writeText(text), words.join(' '));
    return 'set';
  },
  async 'clipboard-get'() {
    return `clipboard ${await page.evaluate(() => navigator.clipboard.readText())}`;
  },
  async 'clipboard-send'() {
    await page.evaluate(() => { document.getElementById('notice').hidden = true; });
    await page.click('#clipboard-send');
    return `notice ${await notice()}`;
  },
  async 'clipboard-copy'() {
    await page.evaluate(() => { document.getElementById('notice').hidden = true; });
    await page.click('#clipboard-copy');
    return `notice ${await notice()}`;
  },
  async files() {
    if (await page.getAttribute('#files', 'aria-pressed') !== 'true') await page.click('#files');
    await until(() => document.getElementById('files-path').textContent !== '', null, 20000);
    return `files ${await page.textContent('#files-path')}`;
  },
  async download(name) {
    const before = downloads.length;
    await page.locator('#files-list li', { hasText: name }).locator('button').click();
    await transferEnded(name);
    if ((await outcome(name)) !== 'completed') return `failed ${await outcome(name)}`;
    const deadline = Date.now() + 10000;
    while (downloads.length === before && Date.now() < deadline) await page.waitForTimeout(100);
    if (downloads.length === before) return 'failed no download';
    const download = downloads[downloads.length - 1];
    const path = join(option('--downloads'), download.suggestedFilename());
    await download.saveAs(path);
    return `downloaded ${readFileSync(path).length} ${path}`;
  },
  async 'download-cancel'(name, bytes) {
    const before = downloads.length;
    await page.locator('#files-list li', { hasText: name }).locator('button').click();
    await waitBytes(name, Number(bytes));
    await page.locator('#transfers li', { hasText: name }).first().locator('button').click();
    await page.waitForTimeout(2000);
    return `cancelled ${await outcome(name)} ${downloads.length - before}`;
  },
  async upload(path) {
    await page.setInputFiles('#files-upload', path);
    await transferEnded(basename(path));
    return `uploaded ${await outcome(basename(path))}`;
  },
  async 'upload-cancel'(path, bytes) {
    await page.setInputFiles('#files-upload', path);
    await waitBytes(basename(path), Number(bytes));
    await page.locator('#transfers li', { hasText: basename(path) }).first().locator('button').click();
    return `cancelled ${await outcome(basename(path))}`;
  },
  async fullscreen() {
    await page.click('#fullscreen');
    try {
      await until(() => !!document.fullscreenElement, null, 5000);
    } catch {
      return 'fullscreen off no';
    }
    // The page shows its hint only once the keys are locked.
    let locked = 'yes';
    try {
      await until(() => !document.getElementById('escape-hint').hidden, null, 3000);
    } catch {
      locked = 'no';
    }
    await page.click('#fullscreen');
    return `fullscreen on ${locked}`;
  },
  async hold(key) {
    await page.keyboard.down(key);
    return 'held';
  },
  async leave() {
    // Playwright lets every page keep the focus; here it goes where a
    // person's would, to the tab in front.
    const session = await context.newCDPSession(page);
    await session.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    const other = await context.newPage();
    await other.bringToFront();
    await page.waitForTimeout(1000);
    await other.close();
    await page.bringToFront();
    return 'back';
  },
  async signal() {
    return `signal ${await page.textContent('#signal-status')}`;
  },
  async disconnect() {
    await page.click('#disconnect');
    await until(() => !document.getElementById('connect-view').hidden, null, 20000);
    return `card ${await page.textContent('#connect-error')}`;
  },
  async 'wait-card'() {
    return `card ${(await cardError()).replace(/^\S+ /, '')}`;
  },
};

answerLines(commands, say, () => browser.close());
