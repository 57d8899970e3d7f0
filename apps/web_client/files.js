// The host's files: its folders browsed with "file_browser" requests on the
// control channel, files downloaded into the browser and uploaded into the
// folder shown, both over "file" (data frames) and "file_feedback"
// (progress records), with progress and cancel.
import {
  decodeChunk, decodeFeedback, encodeCancel, encodeChunk, encodeFeedback, kCancelled, kComplete, kFailed,
  kFlagCancel, kFlagFirst, kFlagLast, kProgress,
} from './file_frames.js';
import { t } from './texts.js';

const kFileLabel = 'file';
const kFeedbackLabel = 'file_feedback';
const kUploadChunk = 16384;
const kUploadRead = 262144;
// Sent and not yet acknowledged by the host, and waiting in the channel.
const kUploadWindow = 4 << 20;
const kChannelHigh = 1 << 20;
const kRequestTimeoutMs = 15000;

function randomId() {
  const [id] = crypto.getRandomValues(new Uint32Array(1));
  return id === 0 ? 1 : id;
}

function randomTransferId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `web-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

export function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

export class FilePanel {
  constructor(session, elements, notice) {
    this.session = session;
    this.el = elements;
    this.notice = notice;
    this.separator = '/';
    this.nextRequest = 1;
    this.requests = new Map();  // id -> {done, timer}
    this.listing = null;  // {path, parent, entries}
    this.listingToken = 0;
    this.downloads = new Map();  // transfer id -> transfer
    this.incoming = new Map();  // file id -> transfer being received
    this.uploads = new Map();  // file id -> transfer being sent
    this.el.home.addEventListener('click', () => this.list(''));
    this.el.up.addEventListener('click', () => {
      if (this.listing && this.listing.parent) this.list(this.listing.parent);
    });
    this.el.upload.addEventListener('change', () => {
      for (const file of this.el.upload.files) this.upload(file);
      this.el.upload.value = '';
    });
  }

  setPlatform(platform) {
    this.separator = platform === 'windows' ? '\\' : '/';
  }

  // ---- requests and the host's messages

  request(message, done) {
    const id = this.nextRequest;
    this.nextRequest = this.nextRequest >= 0xfffffffe ? 1 : this.nextRequest + 1;
    const timer = setTimeout(() => {
      this.requests.delete(id);
      done({ ok: false, error: 'timeout' });
    }, kRequestTimeoutMs);
    this.requests.set(id, { done, timer });
    if (!this.session.sendFileBrowser({ ...message, id })) {
      clearTimeout(timer);
      this.requests.delete(id);
      done({ ok: false, error: 'disconnected' });
    }
  }

  reply(id, body) {
    this.session.sendFileBrowser({ op: 'reply', id, ...body });
  }

  handle(message) {
    if (message.version !== 1) return;
    if (message.op === 'reply') {
      const request = this.requests.get(message.id);
      if (!request) return;
      this.requests.delete(message.id);
      clearTimeout(request.timer);
      request.done(message);
    } else if (message.op === 'prepare') {
      this.onPrepare(message);
    } else if (message.op === 'notice') {
      const transfer = this.downloads.get(message.transfer_id);
      if (transfer && message.ok === false) this.finish(transfer, 'failed');
    } else if (message.op === 'file_result') {
      const transfer = this.incoming.get(message.file_id);
      if (transfer && message.status === 'failed') this.finish(transfer, 'failed');
    } else if (typeof message.id === 'number') {
      this.reply(message.id, { ok: false, error: 'unsupported' });
    }
  }

  onBinary(label, data) {
    if (label === kFileLabel) this.onChunk(data);
    else if (label === kFeedbackLabel) this.onFeedback(data);
  }

  // ---- browsing

  entryPath(name) {
    const base = this.listing.path;
    if (base === '@roots') return name;
    return base.endsWith(this.separator) ? base + name : base + this.separator + name;
  }

  list(path) {
    const token = ++this.listingToken;
    const entries = [];
    this.el.message.textContent = '';
    const page = (cursor) => {
      const message = { op: 'list', path, pagination: 1 };
      if (cursor) message.cursor = cursor;
      this.request(message, (reply) => {
        if (token !== this.listingToken) return;
        if (reply.ok !== true || !Array.isArray(reply.entries)) {
          this.el.message.textContent = t('web_folder_unavailable');
          return;
        }
        entries.push(...reply.entries);
        if (reply.truncated && typeof reply.next === 'string' && reply.next) {
          page(reply.next);
          return;
        }
        this.listing = { path: String(reply.path), parent: String(reply.parent || ''), entries };
        this.render();
      });
    };
    page('');
  }

  render() {
    const { path, parent, entries } = this.listing;
    this.el.path.textContent = path;
    this.el.up.disabled = !parent || parent === path;
    this.el.uploadLabel.classList.toggle('disabled', path === '@roots');
    this.el.list.replaceChildren();
    if (entries.length === 0) this.el.message.textContent = t('web_folder_empty');
    for (const entry of entries) {
      if (!entry || typeof entry.name !== 'string') continue;
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = entry.name;
      name.title = entry.name;
      item.append(name);
      const path = typeof entry.path === 'string' ? entry.path : this.entryPath(entry.name);
      if (entry.directory) {
        item.className = 'folder';
        name.tabIndex = 0;
        name.addEventListener('click', () => this.list(path));
        name.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') this.list(path);
        });
      } else {
        const size = document.createElement('span');
        size.className = 'size';
        size.textContent = formatSize(Number(entry.size) || 0);
        const download = document.createElement('button');
        download.type = 'button';
        download.textContent = t('send_to_local');
        download.addEventListener('click', () => this.download(path, entry.name, Number(entry.size) || 0));
        item.append(size, download);
      }
      this.el.list.append(item);
    }
  }

  // ---- the transfer list

  addTransfer(name, size, direction) {
    const item = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = `${direction === 'up' ? '↑' : '↓'} ${name}`;
    const state = document.createElement('span');
    state.className = 'state';
    state.textContent = t('queued');
    const progress = document.createElement('progress');
    progress.max = Math.max(1, size);
    progress.value = 0;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'link';
    cancel.textContent = t('cancel');
    item.append(label, state, progress, cancel);
    this.el.transfers.prepend(item);
    const transfer = { name, size, direction, item, state, progress, cancel, done: false, bytes: 0 };
    cancel.addEventListener('click', () => this.cancel(transfer));
    return transfer;
  }

  progress(transfer, bytes) {
    transfer.bytes = bytes;
    transfer.progress.value = bytes;
    transfer.state.textContent = `${t(transfer.direction === 'up' ? 'sending' : 'receiving')} ${formatSize(bytes)}`;
    transfer.item.dataset.bytes = String(bytes);
  }

  finish(transfer, outcome) {
    if (transfer.done) return;
    transfer.done = true;
    transfer.chunks = null;
    transfer.item.className = outcome === 'completed' ? 'done' : outcome;
    transfer.item.dataset.outcome = outcome;
    transfer.state.textContent = t(outcome);
    transfer.cancel.hidden = true;
    if (outcome === 'completed') transfer.progress.value = transfer.progress.max;
    if (transfer.fileId !== undefined) {
      this.incoming.delete(transfer.fileId);
      this.uploads.delete(transfer.fileId);
    }
    if (transfer.transferId) this.downloads.delete(transfer.transferId);
  }

  cancel(transfer) {
    if (transfer.done) return;
    if (transfer.direction === 'up') {
      this.session.sendBinary(kFileLabel, encodeCancel(transfer.fileId, transfer.size));
    } else if (transfer.fileId !== undefined) {
      this.session.sendFileBrowser({ op: 'cancel', id: randomId(), file_id: transfer.fileId });
      this.session.sendBinary(kFeedbackLabel, encodeFeedback(transfer.fileId, transfer.bytes, transfer.size,
        kCancelled));
    }
    this.finish(transfer, 'cancelled');
  }

  // ---- downloads: the host copies into this browser

  download(path, name, size) {
    const transferId = randomTransferId();
    const transfer = this.addTransfer(name, size, 'down');
    transfer.transferId = transferId;
    this.downloads.set(transferId, transfer);
    this.request({ op: 'copy', paths: [path], destination: 'browser', transfer_id: transferId, file_results: true },
      (reply) => {
        if (reply.ok !== true) this.finish(transfer, 'failed');
      });
  }

  // The host announces the files of a download before it sends them.
  onPrepare(message) {
    const transfer = this.downloads.get(message.transfer_id);
    const items = Array.isArray(message.items) ? message.items : [];
    if (!transfer || transfer.done || items.length === 0) {
      this.reply(message.id, { ok: false, error: 'invalid_request' });
      return;
    }
    for (const item of items) {
      if (!item || !item.file_id) continue;
      if (transfer.fileId === undefined) {
        transfer.fileId = item.file_id;
        transfer.chunks = [];
        this.incoming.set(item.file_id, transfer);
      }
    }
    this.reply(message.id, { ok: true });
  }

  onChunk(data) {
    const chunk = decodeChunk(data);
    if (!chunk) return;
    const transfer = this.incoming.get(chunk.id);
    if (!transfer || transfer.done) return;
    if (chunk.flags & kFlagCancel) {
      this.finish(transfer, 'cancelled');
      return;
    }
    if (chunk.offset !== transfer.bytes || chunk.total !== transfer.size) {
      this.session.sendBinary(kFeedbackLabel, encodeFeedback(chunk.id, transfer.bytes, chunk.total, kFailed));
      this.finish(transfer, 'failed');
      return;
    }
    if ((chunk.flags & kFlagFirst) && chunk.name) transfer.name = chunk.name;
    transfer.chunks.push(chunk.payload.slice());
    const received = chunk.offset + chunk.payload.length;
    this.progress(transfer, received);
    const complete = (chunk.flags & kFlagLast) !== 0 && received === chunk.total;
    this.session.sendBinary(kFeedbackLabel,
      encodeFeedback(chunk.id, received, chunk.total, complete ? kComplete : kProgress));
    if (complete) this.save(transfer);
  }

  save(transfer) {
    const url = URL.createObjectURL(new Blob(transfer.chunks, { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = transfer.name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    this.finish(transfer, 'completed');
  }

  // ---- uploads: this browser sends into the folder shown

  upload(file) {
    if (!this.listing || this.listing.path === '@roots') return;
    const transfer = this.addTransfer(file.name, file.size, 'up');
    transfer.file = file;
    transfer.fileId = randomId();
    transfer.sent = 0;
    transfer.acknowledged = 0;
    transfer.reading = false;
    this.uploads.set(transfer.fileId, transfer);
    this.request({
      op: 'prepare', destination: this.listing.path, directory_separator: '/',
      items: [{ file_id: transfer.fileId, directory: '', name: file.name, size: file.size }],
      transfer_id: randomTransferId(), file_count: 1, total_bytes: file.size,
    }, (reply) => {
      if (transfer.done) return;
      if (reply.ok !== true) {
        this.finish(transfer, 'failed');
        this.notice('failed', true);
        return;
      }
      transfer.state.textContent = t('sending');
      this.pump(transfer);
    });
  }

  // Sends while the host's window and the channel's buffer have room; the
  // host's feedback and the channel draining start it again.
  async pump(transfer) {
    const channel = this.session.channel(kFileLabel);
    if (!channel || transfer.reading || transfer.done) return;
    const { fileId, size, name } = transfer;
    if (size === 0) {
      if (transfer.sent === 0 && !transfer.emptySent) {
        transfer.emptySent = true;
        channel.send(encodeChunk(fileId, 0, 0, new Uint8Array(0), name, true, true));
      }
      return;
    }
    transfer.reading = true;
    try {
      while (!transfer.done && transfer.sent < size && transfer.sent - transfer.acknowledged < kUploadWindow &&
             channel.bufferedAmount < kChannelHigh) {
        const end = Math.min(size, transfer.sent + kUploadRead);
        const block = new Uint8Array(await transfer.file.slice(transfer.sent, end).arrayBuffer());
        if (transfer.done || channel.readyState !== 'open') break;
        for (let at = 0; at < block.length; at += kUploadChunk) {
          const payload = block.subarray(at, at + kUploadChunk);
          const offset = transfer.sent;
          channel.send(encodeChunk(fileId, offset, size, payload, name, offset === 0, offset + payload.length === size));
          transfer.sent += payload.length;
        }
      }
    } catch {
      this.finish(transfer, 'failed');
    } finally {
      transfer.reading = false;
    }
    if (!transfer.done && transfer.sent < size && channel.bufferedAmount >= kChannelHigh) {
      channel.bufferedAmountLowThreshold = kChannelHigh / 4;
      channel.onbufferedamountlow = () => {
        channel.onbufferedamountlow = null;
        for (const waiting of this.uploads.values()) this.pump(waiting);
      };
    }
  }

  onFeedback(data) {
    const record = decodeFeedback(data);
    if (!record) return;
    const transfer = this.uploads.get(record.id);
    if (!transfer || transfer.done) return;
    if (record.status === kProgress) {
      transfer.acknowledged = Math.max(transfer.acknowledged, record.received);
      this.progress(transfer, transfer.acknowledged);
      this.pump(transfer);
    } else if (record.status === kComplete) {
      this.finish(transfer, 'completed');
    } else {
      this.finish(transfer, record.status === kCancelled ? 'cancelled' : 'failed');
    }
  }

  stop() {
    for (const request of this.requests.values()) clearTimeout(request.timer);
    this.requests.clear();
    for (const transfer of [...this.incoming.values(), ...this.uploads.values(), ...this.downloads.values()]) {
      this.finish(transfer, 'failed');
    }
  }
}
