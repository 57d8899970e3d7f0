// The page's signalling connection: a WebSocket to the server that served
// the page, logged in under the page's own ID without a password. When it
// drops it is opened again after growing pauses; after the last one the
// page says so and waits for the person. A session already connected does
// not need it.

const kPausesMs = [1000, 2000, 4000, 8000, 15000, 30000];
const kOpenTimeoutMs = 10000;

// A fresh ID for this tab. The host serves an ID that holds "web" as a
// browser.
export function makeWebId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `web-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// `events`: state(state, detail) with state "connecting", "online",
// "reconnecting", "lost" or "refused" (detail: the login refusal), and
// message(message) for everything after the login.
export class Signalling {
  constructor(url, userId, events) {
    this.url = url;
    this.userId = userId;
    this.events = events;
    this.socket = null;
    this.online = false;
    this.attempt = 0;
    this.timer = null;
  }

  start() {
    clearTimeout(this.timer);
    this.timer = null;
    this.attempt = 0;
    this.open();
  }

  open() {
    this.online = false;
    this.events.state(this.attempt === 0 ? 'connecting' : 'reconnecting');
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch {
      this.retry();
      return;
    }
    this.socket = socket;
    const opening = setTimeout(() => socket.close(), kOpenTimeoutMs);
    socket.onopen = () => {
      clearTimeout(opening);
      socket.send(JSON.stringify({ type: 'login', user_id: this.userId, ice_config_version: 1 }));
    };
    socket.onmessage = (e) => {
      if (this.socket !== socket || typeof e.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.type === 'login') {
        this.onLogin(message);
      } else {
        this.events.message(message);
      }
    };
    socket.onclose = () => {
      clearTimeout(opening);
      if (this.socket !== socket) return;
      this.socket = null;
      this.online = false;
      this.retry();
    };
  }

  onLogin(message) {
    if (message.status === 'success') {
      this.online = true;
      this.attempt = 0;
      this.events.state('online');
      return;
    }
    // A busy service says when to come back; any other refusal is final.
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
    if (message.error_code === 'CREDENTIAL_SERVICE_BUSY') {
      this.events.state('refused', message);
      const wait = Math.max(1, Number(message.retry_after) || 1) * 1000;
      this.timer = setTimeout(() => this.open(), wait);
      return;
    }
    this.events.state('refused', message);
  }

  retry() {
    if (this.attempt >= kPausesMs.length) {
      this.events.state('lost');
      return;
    }
    const pause = kPausesMs[this.attempt];
    this.attempt += 1;
    this.events.state('reconnecting');
    this.timer = setTimeout(() => this.open(), pause);
  }

  send(message) {
    if (!this.socket || !this.online || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }
}
