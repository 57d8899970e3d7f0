// Headless Chromium (the system browser, no download) as the judge of the rtc
// layer's descriptions. Modes:
//   answer-offer <file>        sets our offer as remote, prints its answer
//   offer-and-accept <tool>    offers video, audio and data, sets our tool's answer,
//                              prints each transceiver's mid, direction and codec
//   video-decoders -           prints the video codecs the browser receives, one a line
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [mode, argument] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.BV_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless=new'],
  timeout: 30000,
});
try {
  const page = await browser.newPage();
  if (mode === 'answer-offer') {
    const answer = await page.evaluate(async (sdp) => {
      const pc = new RTCPeerConnection();
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      const text = pc.localDescription.sdp;
      pc.close();
      return text;
    }, readFileSync(argument, 'utf8'));
    process.stdout.write(answer);
  } else if (mode === 'offer-and-accept') {
    const offer = await page.evaluate(async () => {
      window.pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'sendrecv' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.createDataChannel('chat');
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    });
    const answer = execFileSync(argument, { input: offer, timeout: 30000 }).toString();
    const lines = await page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      const out = pc.getTransceivers().map((t) => {
        const codecs = t.sender.getParameters().codecs || [];
        return `${t.receiver.track.kind} ${t.mid} ${t.currentDirection} ${codecs.length ? codecs[0].mimeType : '-'}`;
      });
      out.push(`sctp ${pc.sctp ? 'yes' : 'no'} ${pc.signalingState}`);
      pc.close();
      return out;
    }, answer);
    process.stdout.write(lines.join('\n') + '\n');
  } else if (mode === 'video-decoders') {
    const codecs = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType));
    process.stdout.write([...new Set(codecs)].join('\n') + '\n');
  } else {
    throw new Error('unknown mode ' + mode);
  }
} finally {
  await browser.close();
}
