// The web client: a person with only a browser controls a Brennvale host.
// The page logs in to the signalling server that served it under an ID of
// its own, joins the host with its ID and password, and then shows the
// host's screen and sends the mouse, the keyboard, clipboard text and
// files back.
import { ClipboardLink, kClipboardLabel } from './clipboard.js';
import { FilePanel } from './files.js';
import { InputController } from './input.js';
import { ActionType, Session, kControlLabel } from './session.js';
import { Signalling, makeWebId } from './signalling.js';
import { applyTexts, format, languageFor, setLanguage, t } from './texts.js';

const $ = (id) => document.getElementById(id);
const kNoticeMs = 4000;
const kFrameRate = 60;

const params = new URLSearchParams(location.search);
setLanguage(languageFor(params.has('lang') ? [params.get('lang')] : navigator.languages || [navigator.language]));
applyTexts();
document.title = `Brennvale — ${t('web_page_title')}`;

const page = {
  signalling: null,
  joining: null,  // {hostId, requestId} while a join waits for its answer
  requests: 0,
  session: null,
  input: null,
  clipboard: null,
  files: null,
  countdown: null,
  statsTimer: null,
  noticeTimer: null,
  soundOn: false,
  cursors: new Map(),  // image id -> cursor image message
};

// ---- the connect card

function setError(text) {
  $('connect-error').textContent = text;
}

function setStatus(text) {
  $('connect-status').textContent = text;
  $('stage-status').textContent = page.session && page.session.connected ? text : '';
}

function setBusy(busy) {
  $('connect').disabled = busy;
  $('remote-id').disabled = busy;
  $('password').disabled = busy;
}

function stopCountdown() {
  clearInterval(page.countdown);
  page.countdown = null;
}

// The program's own text for the server's refusal of a join; the wait of
// a throttled one counts down.
function refused(message) {
  stopCountdown();
  const code = message.error_code || '';
  const texts = {
    AUTHENTICATION_FAILED: 'reinput_password',
    AUTHENTICATION_THROTTLED: 'connection_auth_throttled',
    PASSWORD_REQUIRED: 'input_password',
    REMOTE_UNAVAILABLE: 'device_offline',
    NOT_AUTHENTICATED: 'connection_not_authenticated',
    CREDENTIAL_SERVICE_BUSY: 'connection_service_busy',
  };
  const text = t(texts[code] || 'no_such_id');
  const retry = Number(message.retry_after);
  if (Number.isInteger(retry) && retry > 0) {
    const until = Date.now() + retry * 1000;
    const show = () => {
      const left = Math.ceil((until - Date.now()) / 1000);
      if (left <= 0) {
        stopCountdown();
        setError(text);
        return;
      }
      setError(`${text}\n${format('connection_retry_after', left)}`);
    };
    show();
    page.countdown = setInterval(show, 1000);
  } else {
    setError(text);
  }
}

function onSubmit(e) {
  e.preventDefault();
  if (page.session || page.joining) return;
  stopCountdown();
  const hostId = $('remote-id').value.replace(/[\s-]/g, '');
  if (!/^\d{9}$/.test(hostId)) {
    setError(t('web_remote_id_format'));
    $('remote-id').focus();
    return;
  }
  if (!page.signalling.online) {
    setError(t('signal_disconnected'));
    return;
  }
  setError('');
  setStatus(t('validate_password'));
  setBusy(true);
  page.requests += 1;
  page.joining = { hostId, requestId: String(page.requests) };
  page.signalling.send({ type: 'join_transmission', transmission_id: `${hostId}@${$('password').value}`,
    request_id: page.joining.requestId });
}

// ---- signalling

function onSignalState(state, detail) {
  const status = $('signal-status');
  const line = $('signal-line');
  $('signal-retry').hidden = state !== 'lost' && state !== 'refused';
  line.classList.toggle('offline', state !== 'online' && state !== 'connecting');
  if (state === 'online') {
    status.textContent = t('signal_connected');
  } else if (state === 'connecting') {
    status.textContent = '';
  } else if (state === 'reconnecting') {
    status.textContent = `${t('signal_disconnected')} · ${t('signal_reconnecting')}`;
  } else if (state === 'lost') {
    status.textContent = t('web_signal_lost');
  } else if (state === 'refused') {
    status.textContent = detail && detail.error_code === 'CREDENTIAL_SERVICE_BUSY'
      ? t('connection_service_busy') : t('connection_not_authenticated');
  }
  if (state !== 'online' && page.joining) {
    // A join in flight is lost with the connection that carried it.
    page.joining = null;
    setBusy(false);
    setStatus('');
    setError(t('signal_disconnected'));
  }
}

function onSignalMessage(message) {
  if (page.session && page.session.handleSignal(message)) return;
  const joining = page.joining;
  if (!joining) return;
  if ((message.type === 'user_join_transmission' && message.status === 'failed') || message.type === 'error') {
    if (message.request_id !== undefined && message.request_id !== joining.requestId) return;
    page.joining = null;
    setBusy(false);
    setStatus('');
    refused(message);
  } else if (message.type === 'session_ticket' && message.host_id === joining.hostId) {
    page.joining = null;
    setStatus(t('join_received'));
    startSession(joining.hostId);
  }
}

// ---- the session

function controllerInfo() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const brand = brands.map((b) => b.brand).find((name) => !/not.a.brand/i.test(name) && name !== 'Chromium') ||
    (brands.length ? brands[0].brand : '');
  return { type: ActionType.HostInfo, host_info: {
    host_name: (brand ? `${brand} (web)` : 'Web browser').slice(0, 60), app_version: 'web', platform: 'unknown',
    display_num: 0, displays: [], supports_cursor_image: true, supports_file_browser: true,
    supports_chunked_clipboard_text: true, supports_video_settings: true } };
}

function startSession(hostId) {
  const video = $('screen');
  const session = new Session({ signalling: page.signalling, hostId, video, audio: $('remote-sound'), events: {
    status: (key) => setStatus(t(key)),
    connected: () => enterSession(session),
    ended: (reason) => leaveSession(session, reason),
    hostInfo: (info) => onHostInfo(info),
    videoSettings: (result) => {
      $('stat-target').textContent = result.accepted ? String(result.frame_rate) : t('video_settings_failed');
    },
    fileBrowser: (message) => page.files && page.files.handle(message),
    channel: (label) => {
      if (label === kControlLabel) {
        session.send(controllerInfo());
        session.send({ type: ActionType.VideoSettingsRequest,
          video_settings: { quality: 2, frame_rate: kFrameRate, preference: 1, request_id: 1 } });
        $('stat-target').textContent = t('video_settings_pending');
        if (page.soundOn) session.send({ type: ActionType.AudioCapture, audio_capture: true });
      } else if (label === kClipboardLabel && page.clipboard) {
        page.clipboard.onOpen();
      }
    },
    binary: (label, data) => {
      if (label === kClipboardLabel) {
        if (page.clipboard) page.clipboard.onFrame(data);
      } else if (page.files) {
        page.files.onBinary(label, data);
      }
    },
    qosStatus: () => {},
    cursor: (message) => onCursor(message),
  } });
  page.session = session;
  page.clipboard = new ClipboardLink(session, showNotice);
  page.files = new FilePanel(session, {
    home: $('files-home'), up: $('files-up'), upload: $('files-upload'), uploadLabel: $('files-upload').parentElement,
    path: $('files-path'), message: $('files-message'), list: $('files-list'), transfers: $('transfers'),
  }, showNotice);
  page.input = new InputController(session, video, { textInput: false });
}

function enterSession(session) {
  if (page.session !== session) return;
  setStatus('');
  $('connect-view').hidden = true;
  $('session-view').hidden = false;
  $('stage-status').classList.remove('error');
  $('stage-status').textContent = t('receiving_screen');
  $('sound-hint').hidden = page.soundOn;
  $('host-name').textContent = session.hostId.replace(/(\d{3})(?=\d)/g, '$1 ');
  $('stage').focus({ preventScroll: true });
  startStats();
}

function leaveSession(session, reason) {
  if (page.session !== session) return;
  page.input.stop();
  page.clipboard.stop();
  page.files.stop();
  page.session = null;
  page.input = null;
  page.clipboard = null;
  page.files = null;
  page.cursors.clear();
  stopStats();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  $('files-panel').hidden = true;
  $('files').setAttribute('aria-pressed', 'false');
  $('files-list').replaceChildren();
  $('transfers').replaceChildren();
  $('display-select').replaceChildren();
  document.querySelector('.display-choice').hidden = true;
  $('screen').style.cursor = '';
  $('session-view').hidden = true;
  $('connect-view').hidden = false;
  $('password').value = '';
  setBusy(false);
  setStatus('');
  setError(reason ? t(reason) : '');
}

function onHostInfo(info) {
  if (page.input) page.input.setTextInput(info.supports_text_input === true);
  if (page.files) page.files.setPlatform(info.platform);
  if (typeof info.host_name === 'string' && info.host_name) $('host-name').textContent = info.host_name;
  const displays = Array.isArray(info.displays) ? info.displays : [];
  const select = $('display-select');
  const shown = page.session ? page.session.display : 0;
  select.replaceChildren(...displays.map((display, i) => {
    const option = document.createElement('option');
    option.value = String(i);
    const size = display && Number.isFinite(display.right - display.left)
      ? ` (${display.right - display.left}×${display.bottom - display.top})` : '';
    option.textContent = `${t('display_screen')} ${i + 1}${size}`;
    option.selected = i === shown;
    return option;
  }));
  document.querySelector('.display-choice').hidden = displays.length < 2;
}

function onCursor(message) {
  const video = $('screen');
  if (message.type === ActionType.CursorImage && message.image_id !== undefined && message.encoding === 'png') {
    if (page.cursors.size >= 64) page.cursors.delete(page.cursors.keys().next().value);
    page.cursors.set(String(message.image_id), message);
    return;
  }
  const state = message.cursor_state;
  if (!state) return;
  const image = state.visible && state.image_id !== undefined ? page.cursors.get(String(state.image_id)) : null;
  // The host draws its cursor into the picture for browsers; an image it
  // sends instead becomes the pointer over the picture.
  video.style.cursor = image && /^[A-Za-z0-9+/=]+$/.test(image.data)
    ? `url(data:image/png;base64,${image.data}) ${image.hotspot_x | 0} ${image.hotspot_y | 0}, none` : '';
}

// ---- the toolbar

function showNotice(textKey, error, action) {
  clearTimeout(page.noticeTimer);
  const notice = $('notice');
  $('notice-text').textContent = t(textKey);
  notice.classList.toggle('error', !!error);
  const button = $('notice-action');
  button.hidden = !action;
  if (action) {
    button.textContent = t(action.textKey);
    button.onclick = () => {
      notice.hidden = true;
      action.run();
    };
  }
  notice.hidden = false;
  page.noticeTimer = setTimeout(() => { notice.hidden = true; }, action ? 2 * kNoticeMs : kNoticeMs);
}

function setSound(on) {
  page.soundOn = on;
  const audio = $('remote-sound');
  audio.muted = !on;
  if (on) audio.play().catch(() => {});
  $('sound-hint').hidden = true;
  $('sound').setAttribute('aria-pressed', String(on));
  $('sound').textContent = t(on ? 'mute' : 'audio_capture');
  if (page.session) page.session.send({ type: ActionType.AudioCapture, audio_capture: on });
}

async function toggleFullscreen() {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await $('session-view').requestFullscreen({ navigationUI: 'hide' });
  } catch {
    return;
  }
  // Full screen takes the keys the browser keeps for itself, where it can.
  if (navigator.keyboard && navigator.keyboard.lock) {
    try {
      await navigator.keyboard.lock();
      $('escape-hint').hidden = false;
      setTimeout(() => { $('escape-hint').hidden = true; }, kNoticeMs);
    } catch {
      // Without Keyboard Lock the browser keeps Escape and its shortcuts.
    }
  }
}

function onFullscreenChange() {
  const full = !!document.fullscreenElement;
  $('fullscreen').textContent = t(full ? 'exit_fullscreen' : 'fullscreen');
  if (!full) {
    $('escape-hint').hidden = true;
    if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  }
}

function startStats() {
  stopStats();
  const show = async () => {
    const session = page.session;
    if (!session) return;
    const s = await session.readStats('overlay');
    if (!s || page.session !== session) return;
    $('stat-fps').textContent = s.fps.toFixed(0);
    $('stat-latency').textContent = `${Math.round(s.latencyMs)} ms`;
    $('stat-rtt').textContent = `${Math.round(s.rttMs)} ms`;
    $('stat-size').textContent = s.width ? `${s.width}×${s.height}` : '–';
  };
  page.statsTimer = setInterval(show, 1000);
}

function stopStats() {
  clearInterval(page.statsTimer);
  page.statsTimer = null;
}

function wire() {
  $('connect-form').addEventListener('submit', onSubmit);
  $('signal-retry').addEventListener('click', () => page.signalling.start());
  $('disconnect').addEventListener('click', () => page.session && page.session.disconnect());
  $('fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', onFullscreenChange);
  $('sound').addEventListener('click', () => setSound(!page.soundOn));
  $('clipboard-send').addEventListener('click', () => page.clipboard && page.clipboard.sendLocal());
  $('clipboard-copy').addEventListener('click', () => page.clipboard && page.clipboard.copyRemote());
  $('files').addEventListener('click', () => {
    const panel = $('files-panel');
    panel.hidden = !panel.hidden;
    $('files').setAttribute('aria-pressed', String(!panel.hidden));
    if (!panel.hidden && page.files && !page.files.listing) page.files.list('');
  });
  $('files-close').addEventListener('click', () => $('files').click());
  $('stats').addEventListener('click', () => {
    const overlay = $('overlay');
    overlay.hidden = !overlay.hidden;
    $('stats').setAttribute('aria-pressed', String(!overlay.hidden));
    $('stats').textContent = t(overlay.hidden ? 'show_net_traffic_stats' : 'hide_net_traffic_stats');
  });
  $('display-select').addEventListener('change', (e) => {
    const index = Number(e.target.value);
    if (!page.session || !Number.isInteger(index)) return;
    if (page.session.send({ type: ActionType.SwitchDisplay, display_id: index })) page.session.showDisplay(index);
  });
  // After a toolbar button did its work the keys go to the host again.
  for (const button of document.querySelectorAll('#toolbar button')) {
    button.addEventListener('click', () => $('stage').focus({ preventScroll: true }));
  }
  const video = $('screen');
  // Browsers play sound only after a gesture: the first click on the
  // picture turns it on.
  video.addEventListener('pointerdown', () => {
    if (!page.soundOn && !$('sound-hint').hidden) setSound(true);
  });
  const shown = () => {
    if (video.videoWidth > 0) $('stage-status').textContent = '';
  };
  video.addEventListener('resize', shown);
  video.addEventListener('playing', shown);
}

function main() {
  if (typeof RTCPeerConnection !== 'function' || typeof WebSocket !== 'function' || !window.crypto) {
    setError(t('web_browser_unsupported'));
    setBusy(true);
    return;
  }
  wire();
  page.signalling = new Signalling(`wss://${location.host}/`, makeWebId(), {
    state: onSignalState,
    message: onSignalMessage,
  });
  page.signalling.start();
  $('remote-id').focus();
}

main();
