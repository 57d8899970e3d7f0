// The glass benchmark's browser controller: Debian's Chromium, headed and
// full screen on the X display it is given (a screen of its own, read by
// the benchmark's stamp reader), opens the web client our signalling
// server serves and works it as a person would. Lines on stdin, one answer
// each on stdout ("failed <why>" when a step did not work):
//   connect ID PASSWORD  filled into the card, Connect pressed -> "submitted"
//   target               the frame rate the host agreed to the page's
//                        request -> "target <text>"
//   stats                the receiver's counters so far -> "stats k=v ..."
// First line: "ready gpu_compositing=... video_decode=..." (Chromium's own
// view of its drawing and decoding) once the page shows its card.
//
// Arguments: --browser-kit DIR (playwright-core's folder), --url URL,
// --trust-cert PEM (the server's certificate, trusted by its key),
// --display :N; BV_GLASS_CHROMIUM_ARGS adds Chromium flags of one's own
// (to try another drawing or decoding path).
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { answerLines } from '../../web_client/testing/answer_lines.mjs';

const args = process.argv.slice(2);
const option = (name) => args[args.indexOf(name) + 1];
const say = (line) => process.stdout.write(`${line}\n`);

const { chromium } = await import(
  pathToFileURL(join(option('--browser-kit'), 'node_modules', 'playwright-core', 'index.mjs')).href);
const certificate = new X509Certificate(readFileSync(option('--trust-cert')));
const spki = createHash('sha256').update(certificate.publicKey.export({ type: 'spki', format: 'der' }))
  .digest('base64');
const browser = await chromium.launch({
  executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
  headless: false,
  // No "controlled by automated software" bar over the page.
  ignoreDefaultArgs: ['--enable-automation'],
  args: ['--no-sandbox', `--ignore-certificate-errors-spki-list=${spki}`,
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    ...(process.env.BV_GLASS_CHROMIUM_ARGS || '').split(' ').filter(Boolean)],
  env: { ...process.env, DISPLAY: option('--display') },
  timeout: 30000,
});
const context = await browser.newContext({ viewport: null });
const page = await context.newPage();
// Full screen, as F11 makes it.
const pageSession = await context.newCDPSession(page);
const { windowId } = await pageSession.send('Browser.getWindowForTarget');
await pageSession.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'fullscreen' } });
page.on('pageerror', (error) => say(`pageerror ${String(error).split('\n')[0]}`));
page.on('console', (message) => {
  if (message.type() === 'error' || message.type() === 'warning') say(`pageerror console ${message.text()}`);
});
// The page's peer connection, for its statistics, caught as the page
// makes it; the page itself is left as it is.
await page.addInitScript(() => {
  const Original = window.RTCPeerConnection;
  function Caught(...options) {
    const made = new Original(...options);
    window.bvGlassPeer = made;
    return made;
  }
  Caught.prototype = Original.prototype;
  Object.setPrototypeOf(Caught, Original);
  window.RTCPeerConnection = Caught;
});
await page.goto(option('--url'));
const gpu = (await (await browser.newBrowserCDPSession()).send('SystemInfo.getInfo')).gpu.featureStatus;
say(`ready gpu_compositing=${gpu.gpu_compositing} video_decode=${gpu.video_decode}`);

async function until(predicate, timeout) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(predicate))) {
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms`);
    await page.waitForTimeout(20);
  }
}

const commands = {
  async connect(id, password) {
    await page.fill('#remote-id', id);
    await page.fill('#password', password);
    await page.click('#connect');
    // Every frame the page hands to the screen, with the times Chromium
    // gives it: the last packet's arrival, when the frame went to the
    // compositor and when the compositor expects it on the screen.
    await page.evaluate(() => {
      const video = document.getElementById('screen');
      const seen = { frames: 0, receiveToPresent: 0, receiveToDisplay: 0, timed: 0 };
      window.bvGlassFrames = seen;
      const next = (now, frame) => {
        seen.frames = frame.presentedFrames;
        if (frame.receiveTime) {
          seen.receiveToPresent += frame.presentationTime - frame.receiveTime;
          seen.receiveToDisplay += frame.expectedDisplayTime - frame.receiveTime;
          seen.timed += 1;
        }
        video.requestVideoFrameCallback(next);
      };
      video.requestVideoFrameCallback(next);
    });
    return 'submitted';
  },
  async target() {
    await until(() => /^\d+$/.test(document.getElementById('stat-target').textContent), 20000).catch(() => {});
    return `target ${await page.textContent('#stat-target')}`;
  },
  async stats() {
    const counters = await page.evaluate(async () => {
      const out = { ...window.bvGlassFrames };
      const video = document.getElementById('screen');
      out.width = video.videoWidth;
      out.height = video.videoHeight;
      const report = await window.bvGlassPeer.getStats();
      const codecs = new Map();
      report.forEach((r) => { if (r.type === 'codec') codecs.set(r.id, r.mimeType); });
      report.forEach((r) => {
        if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
        Object.assign(out, {
          received: r.framesReceived, decoded: r.framesDecoded, dropped: r.framesDropped, keyFrames: r.keyFramesDecoded,
          decodeSeconds: r.totalDecodeTime, processingSeconds: r.totalProcessingDelay,
          bufferSeconds: r.jitterBufferDelay, buffered: r.jitterBufferEmittedCount, freezes: r.freezeCount,
          packetsLost: r.packetsLost, nacks: r.nackCount, plis: r.pliCount, firs: r.firCount,
          codec: codecs.get(r.codecId),
        });
      });
      return out;
    });
    return `stats ${Object.entries(counters).map(([k, v]) => `${k}=${String(v ?? '').replace(/\s/g, '_')}`).join(' ')}`;
  },
};

answerLines(commands, say, () => browser.close());
