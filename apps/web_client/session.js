// One session with a host: the peer connection the host offers (its video
// per display, its sound, the data channels of its protocols) and the
// order of what goes back. Everything for the host's input router goes out
// numbered by epoch and sequence: each message on the reliable control
// channel opens an epoch, pointer moves on the fast input channel carry the
// epoch they belong to, so a move never overtakes the input before it.

export const kControlLabel = 'ping-pong';
export const kInputLabel = 'brennvale-input-v1';
export const kQosLabel = 'brennvale-qos-v1';
// The host's input router refuses numbered messages above this size.
export const kMaxControlBytes = 4096;

const kQosIntervalMs = 1000;
const kUtf8 = new TextDecoder();
const kOfferTimeoutMs = 20000;
const kDisconnectedGraceMs = 10000;

// The host repeats a still desktop's picture about once a second, so a
// report without a new frame is normal there; a picture without one for
// three seconds has stopped (and the host is asked for a key frame).
const kFrozenAfterMs = 3000;

export class FreezeWatch {
  constructor() {
    this.lastFrameAt = null;
  }

  // Whether the picture has stopped, given the frames a second of the
  // report at `now` (ms).
  update(fps, now) {
    if (fps > 0 || this.lastFrameAt === null) this.lastFrameAt = now;
    return now - this.lastFrameAt > kFrozenAfterMs;
  }
}

export const ActionType = Object.freeze({
  Mouse: 0,
  Keyboard: 1,
  AudioCapture: 2,
  HostInfo: 3,
  SwitchDisplay: 4,
  CursorState: 8,
  VideoSettingsRequest: 11,
  VideoSettingsResult: 12,
  TextInput: 13,
  CursorImage: 20,
});

function iceServers(ice) {
  const servers = ice && Array.isArray(ice.servers) ? ice.servers : [];
  return servers
    .filter((s) => s && s.urls)
    .map((s) => ({ urls: s.urls, username: s.username, credential: s.credential }));
}

// `events`: connected(), ended(textKey), hostInfo(info), videoSettings(result),
// fileBrowser(message), channel(label, channel), binary(label, data),
// qosStatus(status), cursor(action), status(textKey).
export class Session {
  constructor({ signalling, hostId, video, audio, events }) {
    this.signalling = signalling;
    this.hostId = hostId;
    this.video = video;
    this.audio = audio;
    this.events = events;
    this.pc = null;
    this.route = null;  // {transmission_id, remote_user_id} of the offer
    this.early = [];  // candidates ahead of the offer
    this.channels = new Map();
    this.streams = new Map();  // media ID ("Display1", ...) -> MediaStream
    this.display = 0;
    this.epoch = 0;
    this.sequence = 0;
    this.connected = false;
    this.ended = false;
    this.qosSequence = 0;
    this.freezes = new FreezeWatch();
    this.baselines = new Map();
    this.timers = new Set();
    this.offerTimer = this.later(() => this.end('join_unresponsive'), kOfferTimeoutMs);
    this.disconnectedTimer = null;
  }

  later(task, ms) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      task();
    }, ms);
    this.timers.add(timer);
    return timer;
  }

  cancel(timer) {
    if (timer === null) return;
    clearTimeout(timer);
    this.timers.delete(timer);
  }

  // Signalling messages of this session; false for any other.
  handleSignal(message) {
    if (this.ended) return false;
    if (message.type === 'offer' && message.remote_user_id === this.hostId) {
      this.answerOffer(message).catch(() => this.end('p2p_failed'));
      return true;
    }
    if (message.type === 'new_candidate_mid' && message.remote_user_id === this.hostId) {
      this.addCandidate(message).catch(() => {});
      return true;
    }
    if (message.type === 'user_leave_transmission' && message.user_id === this.hostId) {
      this.end('web_session_ended');
      return true;
    }
    return false;
  }

  async answerOffer(message) {
    this.cancel(this.offerTimer);
    if (this.pc) this.pc.close();
    this.route = { transmission_id: message.transmission_id, remote_user_id: message.remote_user_id };
    this.channels.clear();
    this.streams.clear();
    this.events.status('p2p_connecting');
    const pc = new RTCPeerConnection({ iceServers: iceServers(message.ice) });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate || this.pc !== pc) return;
      this.signalling.send({ type: 'new_candidate_mid', ...this.route, candidate: e.candidate.candidate,
        mid: e.candidate.sdpMid || '', ufrag: e.candidate.usernameFragment || '' });
    };
    pc.onconnectionstatechange = () => this.onState(pc);
    pc.ondatachannel = (e) => this.watch(e.channel);
    pc.ontrack = (e) => this.onTrack(e);
    await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    this.signalling.send({ type: 'answer', ...this.route, sdp: pc.localDescription.sdp });
    for (const candidate of this.early.splice(0)) await this.addCandidate(candidate);
  }

  async addCandidate(message) {
    if (!this.pc || !this.pc.remoteDescription) {
      if (this.early.length < 256) this.early.push(message);
      return;
    }
    await this.pc.addIceCandidate({ candidate: message.candidate, sdpMid: message.mid || undefined,
      usernameFragment: message.ufrag || undefined });
  }

  onState(pc) {
    if (this.pc !== pc || this.ended) return;
    const state = pc.connectionState;
    if (state === 'connected') {
      this.cancel(this.disconnectedTimer);
      this.disconnectedTimer = null;
      this.checkConnected();
    } else if (state === 'disconnected') {
      this.events.status('p2p_disconnected');
      if (this.disconnectedTimer === null) {
        this.disconnectedTimer = this.later(() => this.end('p2p_disconnected'), kDisconnectedGraceMs);
      }
    } else if (state === 'failed') {
      this.end(this.connected ? 'p2p_disconnected' : 'p2p_failed');
    } else if (state === 'closed') {
      this.end('p2p_closed');
    }
  }

  // Connected once the peer connection is and the control channel is open.
  checkConnected() {
    const control = this.channels.get(kControlLabel);
    if (this.connected || !this.pc || this.pc.connectionState !== 'connected' || !control ||
        control.readyState !== 'open') {
      return;
    }
    this.connected = true;
    this.events.connected();
  }

  onTrack(e) {
    const stream = new MediaStream([e.track]);
    if (e.track.kind === 'audio') {
      this.audio.srcObject = stream;
      return;
    }
    const mid = (e.transceiver && e.transceiver.mid) || `Display${this.streams.size + 1}`;
    this.streams.set(mid, stream);
    this.showDisplay(this.display);
  }

  // The video element shows the stream of display `index` (0-based): the
  // host sends the picture of the display it captures on that display's
  // track.
  showDisplay(index) {
    this.display = index;
    const stream = this.streams.get(`Display${index + 1}`) || this.streams.values().next().value;
    if (stream && this.video.srcObject !== stream) {
      this.video.srcObject = stream;
      this.video.play().catch(() => {});
    }
  }

  watch(channel) {
    channel.binaryType = 'arraybuffer';
    this.channels.set(channel.label, channel);
    // An open channel may still get its open event: it counts once.
    let open = false;
    const opened = () => {
      if (open) return;
      open = true;
      this.onOpen(channel);
    };
    channel.onopen = opened;
    channel.onclose = () => {
      if (channel.label === kControlLabel && this.channels.get(kControlLabel) === channel) {
        this.end(this.connected ? 'web_session_ended' : 'p2p_failed');
      }
    };
    channel.onmessage = (e) => this.onMessage(channel.label, e.data);
    if (channel.readyState === 'open') opened();
  }

  onOpen(channel) {
    if (channel.label === kControlLabel) {
      // The hello opens the input and quality channels; it is the one
      // control message the router never sees, so it goes unnumbered.
      channel.send(JSON.stringify({ type: 'web_qos_hello', version: 1 }));
      this.checkConnected();
    } else if (channel.label === kQosLabel) {
      this.reportQuality();
    }
    this.events.channel(channel.label, channel);
  }

  onMessage(label, data) {
    // The host writes its JSON as bytes; only the clipboard and file
    // channels carry binary frames.
    if (typeof data !== 'string' && (label === kControlLabel || label === 'cursor_image')) {
      data = kUtf8.decode(data);
    }
    if (typeof data !== 'string') {
      this.events.binary(label, data);
      return;
    }
    if (data.length > 65536) return;
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (label === kQosLabel) {
      if (message.type === 'web_qos_status') this.events.qosStatus(message);
      return;
    }
    if (message.type === 'file_browser') {
      this.events.fileBrowser(message);
      return;
    }
    switch (message.type) {
      case ActionType.HostInfo:
        if (message.host_info && typeof message.host_info === 'object') this.events.hostInfo(message.host_info);
        break;
      case ActionType.VideoSettingsResult:
        if (message.video_settings) this.events.videoSettings(message.video_settings);
        break;
      case ActionType.CursorImage:
      case ActionType.CursorState:
        this.events.cursor(message);
        break;
      default:
        break;
    }
  }

  channel(label) {
    const channel = this.channels.get(label);
    return channel && channel.readyState === 'open' ? channel : null;
  }

  // A message for the router on the control channel; false when it could
  // not go (no channel, or over the router's limit).
  send(action) {
    const control = this.channel(kControlLabel);
    if (!control || this.ended) return false;
    const text = JSON.stringify({ ...action, _input_epoch: this.epoch + 1, _input_seq: this.sequence + 1 });
    if (text.length > kMaxControlBytes) return false;
    this.epoch += 1;
    this.sequence += 1;
    control.send(text);
    return true;
  }

  // A pointer move: on the input channel, in the current epoch, where the
  // host opened it; on the control channel before that.
  sendMove(action) {
    const input = this.channel(kInputLabel);
    if (!input) return this.send(action);
    if (this.ended || input.bufferedAmount > 65536) return false;
    this.sequence += 1;
    input.send(JSON.stringify({ ...action, _input_epoch: this.epoch, _input_seq: this.sequence }));
    return true;
  }

  // A file_browser message: past the router's numbering, on the control
  // channel only.
  sendFileBrowser(message) {
    const control = this.channel(kControlLabel);
    if (!control || this.ended) return false;
    control.send(JSON.stringify({ type: 'file_browser', version: 1, ...message }));
    return true;
  }

  sendBinary(label, bytes) {
    const channel = this.channel(label);
    if (!channel || this.ended) return false;
    channel.send(bytes);
    return true;
  }

  // What the receiver measured since the last call with the same
  // `baseline` (the host's quality feedback and the overlay keep one each).
  async readStats(baseline) {
    if (!this.pc) return null;
    const now = { time: performance.now(), packets: 0, lost: 0, bytes: 0, frames: 0, jitter: 0, decode: 0,
      width: 0, height: 0, rtt: 0, delay: 0, emitted: 0, fps: 0 };
    const report = await this.pc.getStats();
    report.forEach((r) => {
      if (r.type === 'inbound-rtp') {
        now.packets += r.packetsReceived || 0;
        now.lost += Math.max(0, r.packetsLost || 0);
        if (r.kind !== 'video' || !r.framesDecoded) return;
        now.bytes += r.bytesReceived || 0;
        now.frames += r.framesDecoded || 0;
        now.jitter = r.jitter || 0;
        now.decode += r.totalDecodeTime || 0;
        now.width = r.frameWidth || now.width;
        now.height = r.frameHeight || now.height;
        now.delay += r.jitterBufferDelay || 0;
        now.emitted += r.jitterBufferEmittedCount || 0;
        now.fps = r.framesPerSecond || now.fps;
      } else if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') {
        now.rtt = r.currentRoundTripTime || now.rtt;
      }
    });
    const last = this.baselines.get(baseline) || now;
    this.baselines.set(baseline, now);
    const seconds = Math.max(0.001, (now.time - last.time) / 1000);
    const frames = now.frames - last.frames;
    const emitted = now.emitted - last.emitted;
    const decodeMs = frames > 0 ? ((now.decode - last.decode) * 1000) / frames : 0;
    const bufferMs = emitted > 0 ? ((now.delay - last.delay) * 1000) / emitted : 0;
    return {
      fps: last === now ? now.fps : frames / seconds,
      width: now.width,
      height: now.height,
      rttMs: now.rtt * 1000,
      // From the host's send to the picture shown, as far as the receiver
      // sees it: half the round trip, the jitter buffer and the decoder.
      latencyMs: (now.rtt * 1000) / 2 + bufferMs + decodeMs,
      packets: Math.max(0, now.packets - last.packets),
      lost: Math.max(0, now.lost - last.lost),
      jitterMs: now.jitter * 1000,
      decodeMs,
      receivedBps: Math.round(((now.bytes - last.bytes) * 8) / seconds),
    };
  }

  // One "web_qos" report a second on the quality channel.
  async reportQuality() {
    if (this.ended) return;
    const qos = this.channel(kQosLabel);
    if (qos) {
      const s = await this.readStats('quality');
      if (s && !this.ended) {
        const stopped = this.freezes.update(s.fps, performance.now());
        const frozen = this.connected && stopped && this.video.videoWidth > 0;
        this.qosSequence += 1;
        const bound = (value, high) => Math.min(high, Math.max(0, Number.isFinite(value) ? value : 0));
        const packets = Math.round(bound(s.packets, 1000000));
        qos.send(JSON.stringify({ type: 'web_qos', version: 1, sequence: this.qosSequence, packets,
          lost: Math.round(bound(s.lost, packets)), rtt_ms: Math.round(bound(s.rttMs, 10000)),
          jitter_ms: bound(s.jitterMs, 10000), decode_ms: bound(s.decodeMs, 10000), fps: bound(s.fps, 1000), frozen,
          received_bps: Math.round(bound(s.receivedBps, 200000000)) }));
      }
    }
    this.later(() => this.reportQuality(), kQosIntervalMs);
  }

  // Asks the host to leave the session, then ends it here.
  disconnect() {
    if (this.ended) return;
    this.signalling.send({ type: 'user_leave_transmission', transmission_id: this.hostId });
    this.end('');
  }

  end(reasonKey) {
    if (this.ended) return;
    this.ended = true;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    for (const channel of this.channels.values()) {
      channel.onclose = null;
      channel.onmessage = null;
    }
    if (this.pc) {
      this.pc.onconnectionstatechange = null;
      this.pc.close();
    }
    this.video.srcObject = null;
    this.audio.srcObject = null;
    this.events.ended(reasonKey);
  }
}
