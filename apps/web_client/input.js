// The person's mouse and keyboard as the host's RemoteAction messages.
// Positions are fractions of the host's display, measured on the picture
// inside the video element (which keeps its aspect, so it may be boxed).
// Every key and button held down here is released on the host when the
// page loses the focus, is hidden or the session ends.
import { keyDown } from './keyboard.js';
import { ActionType } from './session.js';

const Flag = Object.freeze({
  Move: 0,
  LeftDown: 1,
  LeftUp: 2,
  RightDown: 3,
  RightUp: 4,
  MiddleDown: 5,
  MiddleUp: 6,
  Wheel: 7,
  HorizontalWheel: 8,
});
// Pointer button (0 left, 1 middle, 2 right) to its down flag.
const kButtonDown = new Map([[0, Flag.LeftDown], [1, Flag.MiddleDown], [2, Flag.RightDown]]);
const kWheelStepPixels = 100;
const kMoveIntervalMs = 8;

// Keys go to the host while the picture (or nothing in particular) has the
// focus; a toolbar button or the file panel keeps its own keys.
function keysForHost(target, stage) {
  return target === document.body || target === document.documentElement || stage.contains(target);
}

export class InputController {
  constructor(session, video, { textInput }) {
    this.session = session;
    this.video = video;
    this.stage = video.parentElement;
    this.textInput = textInput;
    this.layout = null;
    this.keys = new Map();  // code -> the key the host holds for it
    this.buttons = new Set();  // down flags the host holds
    this.wheel = { x: 0, y: 0 };
    this.lastMove = 0;
    this.lastAt = { x: 0.5, y: 0.5 };
    this.pendingMove = null;
    this.moveTimer = null;
    this.handlers = [];
    if (navigator.keyboard && navigator.keyboard.getLayoutMap) {
      navigator.keyboard.getLayoutMap().then((map) => { this.layout = map; }).catch(() => {});
    }
    this.listen(window, 'keydown', (e) => this.onKey(e, true), true);
    this.listen(window, 'keyup', (e) => this.onKey(e, false), true);
    this.listen(window, 'blur', () => this.releaseAll());
    this.listen(document, 'visibilitychange', () => {
      if (document.hidden) this.releaseAll();
    });
    this.listen(video, 'pointermove', (e) => this.onPointerMove(e));
    this.listen(video, 'pointerdown', (e) => this.onPointerButton(e, true));
    this.listen(video, 'pointerup', (e) => this.onPointerButton(e, false));
    this.listen(video, 'pointercancel', () => this.releaseButtons());
    this.listen(video, 'lostpointercapture', () => this.releaseButtons());
    this.listen(video, 'wheel', (e) => this.onWheel(e), false, { passive: false });
    this.listen(video, 'contextmenu', (e) => e.preventDefault());
    this.listen(video, 'auxclick', (e) => e.preventDefault());
  }

  listen(target, type, handler, capture = false, options = {}) {
    target.addEventListener(type, handler, { capture, ...options });
    this.handlers.push(() => target.removeEventListener(type, handler, { capture }));
  }

  setTextInput(supported) {
    this.textInput = supported;
  }

  // Fractions of the picture, null outside it (unless `clamp`).
  position(e, clamp) {
    const v = this.video;
    if (!v.videoWidth || !v.videoHeight) return null;
    const box = v.getBoundingClientRect();
    const scale = Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
    const width = v.videoWidth * scale;
    const height = v.videoHeight * scale;
    const x = (e.clientX - box.left - (box.width - width) / 2) / width;
    const y = (e.clientY - box.top - (box.height - height) / 2) / height;
    if (!clamp && (x < 0 || x > 1 || y < 0 || y > 1)) return null;
    this.lastAt = { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
    return this.lastAt;
  }

  mouse(flag, at, s = 0) {
    return { type: ActionType.Mouse, mouse: { x: at.x, y: at.y, s, flag } };
  }

  onPointerMove(e) {
    const at = this.position(e, this.buttons.size > 0);
    if (!at) return;
    // Moves go out at most every few milliseconds, the latest one last.
    this.pendingMove = at;
    const wait = this.lastMove + kMoveIntervalMs - performance.now();
    if (wait > 0) {
      if (this.moveTimer === null) this.moveTimer = setTimeout(() => this.flushMove(), wait);
      return;
    }
    this.flushMove();
  }

  flushMove() {
    clearTimeout(this.moveTimer);
    this.moveTimer = null;
    if (!this.pendingMove) return;
    this.session.sendMove(this.mouse(Flag.Move, this.pendingMove));
    this.pendingMove = null;
    this.lastMove = performance.now();
  }

  onPointerButton(e, down) {
    const downFlag = kButtonDown.get(e.button);
    if (downFlag === undefined) return;
    e.preventDefault();
    this.stage.focus({ preventScroll: true });
    const at = this.position(e, !down);
    if (!at) return;
    this.pendingMove = null;
    if (down) {
      this.video.setPointerCapture(e.pointerId);
      if (this.buttons.has(downFlag)) return;
      if (this.session.send(this.mouse(downFlag, at))) this.buttons.add(downFlag);
    } else if (this.buttons.delete(downFlag)) {
      this.session.send(this.mouse(downFlag + 1, at));
    }
  }

  onWheel(e) {
    e.preventDefault();
    const at = this.position(e, true);
    if (!at) return;
    const pixels = e.deltaMode === 1 ? 100 / 3 : e.deltaMode === 2 ? 300 : 1;
    this.wheel.x += e.deltaX * pixels;
    this.wheel.y += e.deltaY * pixels;
    // Whole steps only; the host scrolls up for a positive count.
    for (const [axis, flag] of [['y', Flag.Wheel], ['x', Flag.HorizontalWheel]]) {
      const steps = Math.trunc(this.wheel[axis] / kWheelStepPixels);
      if (steps === 0) continue;
      this.wheel[axis] -= steps * kWheelStepPixels;
      this.session.send(this.mouse(flag, at, -steps));
    }
  }

  onKey(e, down) {
    if (!keysForHost(e.target, this.stage) || !this.session.connected) {
      // A key let go elsewhere still ends its press on the host.
      if (!down && this.keys.has(e.code)) this.sendKey(this.keys.get(e.code), false);
      if (!down) this.keys.delete(e.code);
      return;
    }
    if (down) {
      const action = keyDown(e, this.layout, this.textInput);
      if (action.kind === 'none') {
        if (e.key === 'Dead') e.preventDefault();
        return;
      }
      e.preventDefault();
      if (action.kind === 'text') {
        this.session.send({ type: ActionType.TextInput, text: action.text });
        return;
      }
      // The host repeats a key it holds; the browser's repeats are dropped.
      if (this.keys.has(e.code)) return;
      if (this.sendKey(action, true)) this.keys.set(e.code, action);
      return;
    }
    const held = this.keys.get(e.code);
    if (!held) return;
    e.preventDefault();
    this.keys.delete(e.code);
    this.sendKey(held, false);
  }

  sendKey(key, down) {
    return this.session.send({ type: ActionType.Keyboard,
      keyboard: { key_value: key.vk, scan_code: key.scan, extended: key.extended, flag: down ? 0 : 1 } });
  }

  releaseButtons() {
    for (const flag of this.buttons) this.session.send(this.mouse(flag + 1, this.lastAt));
    this.buttons.clear();
  }

  releaseAll() {
    for (const key of this.keys.values()) this.sendKey(key, false);
    this.keys.clear();
    this.releaseButtons();
  }

  stop() {
    this.releaseAll();
    clearTimeout(this.moveTimer);
    for (const remove of this.handlers) remove();
    this.handlers = [];
  }
}
