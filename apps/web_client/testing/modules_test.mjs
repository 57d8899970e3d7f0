// The web client's modules that need no browser, under Node's test runner:
// the keys a layout's characters become, the clipboard's and the file
// channel's frames, the numbering of what goes to the host's input router,
// and the languages and texts of the page (from the built site folder,
// BV_WEB_CLIENT_SITE, which holds the generated table).
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import * as clip from '../clipboard_frames.js';
import * as file from '../file_frames.js';
import { keyDown } from '../keyboard.js';
import { FreezeWatch, Session } from '../session.js';

const site = process.env.BV_WEB_CLIENT_SITE;

function event(key, code, modifiers = {}) {
  return {
    key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false,
    getModifierState: (name) => !!(modifiers.states && modifiers.states.includes(name)), ...modifiers,
  };
}

const german = new Map([['KeyY', 'z'], ['KeyZ', 'y'], ['KeyC', 'c'], ['Digit7', '7'], ['KeyQ', 'q'],
  ['BracketLeft', 'ü'], ['Minus', 'ß']]);

test('keys follow the layout, and characters no key gives go as text', () => {
  const key = (vk, scan = 0, extended = false) => ({ kind: 'key', vk, scan, extended });
  const rows = [
    ['a on a US layout', event('a', 'KeyA'), null, key(65)],
    ['A with Shift', event('A', 'KeyA', { shiftKey: true }), null, key(65)],
    ['A with Caps Lock', event('A', 'KeyA', { states: ['CapsLock'] }), null, key(65)],
    ['A with neither', event('A', 'KeyA'), null, { kind: 'text', text: 'A' }],
    ['! with Shift', event('!', 'Digit1', { shiftKey: true }), null, key(49)],
    ['German z on the US Y', event('z', 'KeyY'), german, key(90)],
    ['German / on Shift+7', event('/', 'Digit7', { shiftKey: true }), german, { kind: 'text', text: '/' }],
    ['German ü', event('ü', 'BracketLeft'), german, { kind: 'text', text: 'ü' }],
    ['the dead key itself', event('Dead', 'BracketRight'), german, { kind: 'none' }],
    ['what the dead key composed', event('ê', 'KeyE'), german, { kind: 'text', text: 'ê' }],
    ['a composition in progress', event('e', 'KeyE', { isComposing: true }), null, { kind: 'none' }],
    ['AltGr itself', event('AltGraph', 'AltRight'), german, { kind: 'none' }],
    ['@ on AltGr+Q', event('@', 'KeyQ', { ctrlKey: true, altKey: true, states: ['AltGraph'] }), german,
      { kind: 'text', text: '@' }],
    ['Ctrl+C', event('c', 'KeyC', { ctrlKey: true }), german, key(67)],
    ['German Ctrl+Z on the US Y', event('z', 'KeyY', { ctrlKey: true }), german, key(90)],
    ['Enter', event('Enter', 'Enter'), null, key(13)],
    ['keypad Enter', event('Enter', 'NumpadEnter'), null, key(13, 28, true)],
    ['right Ctrl', event('Control', 'ControlRight'), null, key(163, 29, true)],
    ['left Shift', event('Shift', 'ShiftLeft'), null, key(160, 42)],
    ['F5', event('F5', 'F5'), null, key(116)],
    ['space', event(' ', 'Space'), null, key(32)],
    ['a key the host has no code for', event('Unidentified', 'Lang1'), null, { kind: 'none' }],
  ];
  for (const [what, e, layout, expected] of rows) assert.deepEqual(keyDown(e, layout, true), expected, what);
  // A host that cannot type text gets the key of the physical place.
  assert.deepEqual(keyDown(event('ü', 'BracketLeft'), german, false), key(219));
});

test('clipboard frames: a little-endian header, texts in 16368-byte chunks', () => {
  const hello = clip.encodeFrame(clip.kHello, 0, 1, 0);
  assert.deepEqual([...hello], [4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]);
  const text = 'ä'.repeat(20000);  // 40000 bytes
  const frames = clip.writeFrames(7, text);
  assert.equal(frames.length, 3);
  const assembler = new clip.TextAssembler();
  const decoded = frames.map((f) => clip.decodeFrame(f.buffer));
  assert.deepEqual(decoded.map((d) => [d.type, d.id, d.word3, d.word4]),
    [[1, 7, 40000, 0], [1, 7, 40000, 16368], [1, 7, 40000, 32736]]);
  assert.equal(assembler.add(decoded[0]), null);
  assert.equal(assembler.add(decoded[1]), null);
  assert.equal(assembler.add(decoded[2]), text);
  // A chunk out of its place drops the text.
  assert.equal(assembler.add(decoded[0]), null);
  assert.equal(assembler.add(decoded[2]), null);
  assert.equal(assembler.add(decoded[1]), null);
  assert.deepEqual(clip.writeFrames(9, '').map((f) => clip.decodeFrame(f.buffer).type), [clip.kWriteEmpty]);
  assert.equal(clip.writeFrames(9, 'x'.repeat(clip.kMaxTextBytes + 1)), null);
  assert.equal(clip.decodeFrame(new ArrayBuffer(15)), null);
});

test('file frames: data, cancel and feedback as the host reads them', () => {
  const payload = new Uint8Array([1, 2, 3]);
  const first = file.encodeChunk(0x01020304, 0, 5, payload, 'näme', true, false);
  assert.equal(first.length, 31 + 5 + 3);
  const view = new DataView(first.buffer);
  assert.equal(view.getUint32(0, true), file.kChunkMagic);
  assert.equal(view.getUint16(28, true), 5);
  assert.equal(first[30], file.kFlagFirst);
  const chunk = file.decodeChunk(first.buffer);
  assert.deepEqual([chunk.id, chunk.offset, chunk.total, chunk.name, [...chunk.payload]],
    [0x01020304, 0, 5, 'näme', [1, 2, 3]]);
  // Only the first frame carries the name.
  const last = file.encodeChunk(9, 3, 5, new Uint8Array(2), 'ignored', false, true);
  assert.equal(last.length, 33);
  assert.equal(file.decodeChunk(last.buffer).flags, file.kFlagLast);
  assert.equal(file.decodeChunk(last.buffer.slice(0, 32)), null);
  const cancel = file.encodeCancel(9, 5);
  assert.equal(cancel.length, 31);
  assert.equal(file.decodeChunk(cancel.buffer).flags, file.kFlagCancel);
  const record = file.encodeFeedback(9, 3, 5, file.kProgress);
  assert.equal(record.length, 28);
  assert.deepEqual(file.decodeFeedback(record.buffer), { id: 9, received: 3, total: 5, status: 0 });
  assert.equal(file.decodeFeedback(new ArrayBuffer(27)), null);
});

test('each control message opens an epoch, pointer moves follow in theirs', () => {
  const sent = { control: [], input: [] };
  const channel = (list) => ({ readyState: 'open', bufferedAmount: 0, send: (text) => list.push(JSON.parse(text)) });
  const session = new Session({ signalling: { send: () => true }, hostId: '123456789', video: {}, audio: {},
    events: { ended: () => {} } });
  session.channels.set('ping-pong', channel(sent.control));
  // Before the input channel opens, a move goes reliably.
  assert.ok(session.sendMove({ type: 0, mouse: { x: 0.1, y: 0.1, s: 0, flag: 0 } }));
  session.channels.set('brennvale-input-v1', channel(sent.input));
  assert.ok(session.send({ type: 1, keyboard: { key_value: 65, flag: 0 } }));
  assert.ok(session.sendMove({ type: 0, mouse: { x: 0.2, y: 0.2, s: 0, flag: 0 } }));
  assert.ok(session.sendMove({ type: 0, mouse: { x: 0.3, y: 0.3, s: 0, flag: 0 } }));
  assert.ok(session.send({ type: 0, mouse: { x: 0.3, y: 0.3, s: 0, flag: 1 } }));
  const numbers = (list) => list.map((m) => [m._input_epoch, m._input_seq]);
  assert.deepEqual(numbers(sent.control), [[1, 1], [2, 2], [3, 5]]);
  assert.deepEqual(numbers(sent.input), [[2, 3], [2, 4]]);
  // Past the router's 4096 bytes nothing goes, and nothing is used up.
  assert.equal(session.send({ type: 13, text: 'x'.repeat(4096) }), false);
  assert.ok(session.send({ type: 13, text: 'y' }));
  assert.deepEqual(numbers(sent.control).at(-1), [4, 6]);
  session.end('');
  assert.equal(session.send({ type: 13, text: 'z' }), false);
});

test('a still desktop\'s picture is not frozen, a picture without frames for 3 s is', () => {
  const rows = [
    // One report a second; the host repeats a still picture about as often.
    { fps: [60, 60, 1, 0, 1, 0, 0, 1, 0, 2], frozen: [] },
    { fps: [60, 0, 0, 0, 0, 0, 30, 0], frozen: [4, 5] },
    { fps: [0, 0, 0, 0, 0], frozen: [4] },
  ];
  for (const { fps, frozen } of rows) {
    const watch = new FreezeWatch();
    const seen = fps.flatMap((rate, second) => (watch.update(rate, 1000 * second + 7) ? [second] : []));
    assert.deepEqual(seen, frozen, fps.join());
  }
});

test('the page speaks the browser\'s language, Hebrew right to left', { skip: !site }, async () => {
  global.document = { documentElement: {} };
  const texts = await import(join(site, 'texts.js'));
  const rows = [[['de-AT'], 6], [['zh-TW'], 3], [['zh-Hant-HK'], 3], [['zh-CN'], 0], [['zh'], 0], [['iw-IL'], 11],
    [['xx', 'pt-PT'], 9], [['fr-CA', 'en'], 7], [[], 1], [['tlh'], 1]];
  for (const [tags, index] of rows) assert.equal(texts.languageFor(tags), index, tags.join());
  texts.setLanguage(11);
  assert.deepEqual([document.documentElement.lang, document.documentElement.dir], ['he', 'rtl']);
  texts.setLanguage(6);
  assert.deepEqual([document.documentElement.lang, document.documentElement.dir], ['de', 'ltr']);
  assert.equal(texts.t('connect'), 'Verbinden');
  texts.setLanguage(1);
  assert.equal(texts.format('connection_retry_after', 12), 'Retry in 12 seconds.');
});

// Words of the code that happen to be text keys too: track kinds, states.
const kProtocolWords = new Set(['audio', 'video', 'online', 'offline']);

// Every text key of the program's table that the page's code names is in
// the page's table, and the page's table holds no text the page never shows.
test('the page\'s texts and its table agree', { skip: !site || !process.env.BV_TEXT_KEYS }, async () => {
  const { kTexts } = await import(join(site, 'text_table.js'));
  const programKeys = new Set(readFileSync(process.env.BV_TEXT_KEYS, 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#')).map((line) => line.split(' ')[0]));
  const named = new Set();
  for (const name of readdirSync(site).filter((n) => /\.(js|html)$/.test(n) && n !== 'text_table.js')) {
    const text = readFileSync(join(site, name), 'utf8');
    for (const match of text.matchAll(/['"]([a-z][a-z0-9_]*)['"]/g)) {
      if (programKeys.has(match[1]) && !kProtocolWords.has(match[1])) named.add(match[1]);
    }
  }
  assert.deepEqual([...named].filter((key) => !(key in kTexts)), [], 'named but not in the table');
  assert.deepEqual(Object.keys(kTexts).filter((key) => !named.has(key)), [], 'in the table but never named');
});
