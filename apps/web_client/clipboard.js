// Clipboard text both ways on the host's "web-clipboard" channel, through
// the browser's Clipboard API: the host pushes what is copied there, the
// page sends what the person copied here when asked to (or on coming back
// to the page, where the browser allows reading without asking), and a
// read fetches the host's clipboard on demand.
import {
  TextAssembler, decodeFrame, encodeFrame, kApplied, kChunk, kHello, kHelloReply, kNoText, kRead, kRefused, writeFrames,
} from './clipboard_frames.js';

export const kClipboardLabel = 'web-clipboard';

// `notice(textKey, error, action)`: a short message for the person, with an
// optional {textKey, run} button (a fresh gesture for the Clipboard API).
export class ClipboardLink {
  constructor(session, notice) {
    this.session = session;
    this.notice = notice;
    this.ready = false;
    this.nextId = 1;
    this.pending = new Map();  // request id -> "write" | "read"
    this.assembler = new TextAssembler();
    this.lastSent = null;  // the last text either side has, so nothing echoes
    this.onFocus = () => this.sendIfGranted();
    window.addEventListener('focus', this.onFocus);
  }

  stop() {
    window.removeEventListener('focus', this.onFocus);
  }

  takeId() {
    const id = this.nextId;
    this.nextId = this.nextId >= 0xfffffffe ? 1 : this.nextId + 1;
    return id;
  }

  onOpen() {
    this.session.sendBinary(kClipboardLabel, encodeFrame(kHello, 0, 1, 0));
  }

  onFrame(buffer) {
    const frame = decodeFrame(buffer);
    if (!frame) return;
    if (frame.type === kHelloReply) {
      this.ready = true;
      return;
    }
    if (frame.type === kChunk) {
      const text = this.assembler.add(frame);
      if (text === null) return;
      if (frame.id === 0) {
        this.fromHost(text, 'web_remote_copied');
      } else if (this.pending.get(frame.id) === 'read') {
        this.pending.delete(frame.id);
        this.fromHost(text, 'web_remote_copied');
      }
      return;
    }
    const kind = this.pending.get(frame.id);
    if (!kind) return;
    this.pending.delete(frame.id);
    if (frame.type === kApplied) {
      this.notice('web_clipboard_sent', false);
    } else if (frame.type === kNoText) {
      this.notice('clipboard_not_synced', false);
    } else if (frame.type === kRefused) {
      this.notice('web_clipboard_refused', true);
    }
  }

  // Text from the host goes onto this clipboard; where the browser wants a
  // gesture for that, the person gets a button.
  async fromHost(text, textKey) {
    this.lastSent = text;
    try {
      await navigator.clipboard.writeText(text);
      this.notice('local_id_copied_to_clipboard', false);
    } catch {
      this.notice(textKey, false, {
        textKey: 'web_copy_remote_clipboard',
        run: () => navigator.clipboard.writeText(text).then(
          () => this.notice('local_id_copied_to_clipboard', false),
          () => this.notice('clipboard_access_failed', true)),
      });
    }
  }

  write(text) {
    if (!this.ready) {
      this.notice('clipboard_not_synced', true);
      return false;
    }
    const id = this.takeId();
    const frames = writeFrames(id, text);
    if (!frames) {
      this.notice('clipboard_not_synced', true);
      return false;
    }
    this.pending.set(id, 'write');
    for (const frame of frames) this.session.sendBinary(kClipboardLabel, frame);
    this.lastSent = text;
    return true;
  }

  // On a button: this clipboard to the host.
  async sendLocal() {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      this.notice('clipboard_access_failed', true);
      return;
    }
    this.write(text);
  }

  // On a button: the host's clipboard to this one.
  copyRemote() {
    if (!this.ready) {
      this.notice('clipboard_not_synced', true);
      return;
    }
    const id = this.takeId();
    this.pending.set(id, 'read');
    this.session.sendBinary(kClipboardLabel, encodeFrame(kRead, id, 0, 0));
  }

  // Coming back to the page: what was copied elsewhere meanwhile goes to
  // the host, where the browser lets the page read without a prompt.
  async sendIfGranted() {
    if (!this.ready || !navigator.permissions || !navigator.clipboard) return;
    try {
      const permission = await navigator.permissions.query({ name: 'clipboard-read' });
      if (permission.state !== 'granted') return;
      const text = await navigator.clipboard.readText();
      if (text !== '' && text !== this.lastSent) this.write(text);
    } catch {
      // Browsers without that permission name read only on a gesture.
    }
  }
}
