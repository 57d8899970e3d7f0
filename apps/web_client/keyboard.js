// Keys as the host takes them: Windows virtual-key codes that name a key by
// its meaning on a US keyboard. A character key is named by the character
// the person's own layout puts on it (so a German Y is the host's Z), and a
// character that no such key gives (an accent composed with a dead key, a
// symbol on another level of the layout) goes as text.

// Physical keys (KeyboardEvent.code) and their codes; scan codes and the
// extended flag only where the host tells keys apart by them.
const kPhysical = new Map([
  ['Escape', [27]], ['Enter', [13]], ['Space', [32]], ['Backspace', [8]], ['Tab', [9]],
  ['PrintScreen', [44]], ['Insert', [45]], ['Delete', [46]], ['Home', [36]], ['End', [35]],
  ['PageUp', [33]], ['PageDown', [34]],
  ['ArrowLeft', [37]], ['ArrowUp', [38]], ['ArrowRight', [39]], ['ArrowDown', [40]],
  ['NumLock', [144]], ['NumpadDecimal', [110]], ['NumpadDivide', [111]], ['NumpadMultiply', [106]],
  ['NumpadSubtract', [109]], ['NumpadAdd', [107]], ['NumpadEnter', [13, 28, true]],
  ['Semicolon', [186]], ['Quote', [222]], ['Backquote', [192]], ['Comma', [188]], ['Period', [190]],
  ['Slash', [191]], ['Backslash', [220]], ['IntlBackslash', [226]], ['BracketLeft', [219]],
  ['BracketRight', [221]], ['Minus', [189]], ['Equal', [187]],
  ['ShiftLeft', [160, 42]], ['ShiftRight', [161, 54]], ['ControlLeft', [162, 29]], ['ControlRight', [163, 29, true]],
  ['AltLeft', [164, 56]], ['AltRight', [165, 56, true]], ['MetaLeft', [91]], ['MetaRight', [92]],
  ['OSLeft', [91]], ['OSRight', [92]], ['CapsLock', [20, 58]], ['ContextMenu', [93]],
]);
for (let i = 0; i < 26; ++i) kPhysical.set(`Key${String.fromCharCode(65 + i)}`, [65 + i]);
for (let i = 0; i < 10; ++i) {
  kPhysical.set(`Digit${i}`, [48 + i]);
  kPhysical.set(`Numpad${i}`, [96 + i]);
}
for (let i = 1; i <= 12; ++i) kPhysical.set(`F${i}`, [111 + i]);

// The US keyboard's unshifted characters, their codes and what Shift makes.
const kUsKeys = new Map([
  ['0', [48, ')']], ['1', [49, '!']], ['2', [50, '@']], ['3', [51, '#']], ['4', [52, '$']],
  ['5', [53, '%']], ['6', [54, '^']], ['7', [55, '&']], ['8', [56, '*']], ['9', [57, '(']],
  [';', [186, ':']], ["'", [222, '"']], ['`', [192, '~']], [',', [188, '<']], ['.', [190, '>']],
  ['/', [191, '?']], ['\\', [220, '|']], ['[', [219, '{']], [']', [221, '}']], ['-', [189, '_']],
  ['=', [187, '+']], [' ', [32, ' ']],
]);
for (let i = 0; i < 26; ++i) {
  const letter = String.fromCharCode(97 + i);
  kUsKeys.set(letter, [65 + i, letter.toUpperCase()]);
}

function key(entry) {
  return entry ? { kind: 'key', vk: entry[0], scan: entry[1] || 0, extended: !!entry[2] } : { kind: 'none' };
}

function usKey(us) {
  return { kind: 'key', vk: us[0], scan: 0, extended: false };
}

// What the layout puts on a physical key without modifiers: the layout map
// where the browser has one, else the US meaning of the key.
function baseCharacter(code, layout) {
  const mapped = layout && layout.get(code);
  if (mapped) return mapped.toLowerCase();
  const physical = kPhysical.get(code);
  if (!physical) return null;
  for (const [character, [vk]] of kUsKeys) if (vk === physical[0]) return character;
  return null;
}

// One character the event produces, or null for named keys ("Enter",
// "ArrowLeft"), dead keys and compositions in progress.
function producedCharacter(event) {
  const characters = [...event.key];
  if (characters.length !== 1 || event.key < ' ' || event.key === '\u007f') return null;
  return event.key;
}

// What a keydown becomes: a key press (kind "key"), a character (kind
// "text", needs the host's text input) or nothing.
export function keyDown(event, layout, textInput) {
  if (event.isComposing || event.key === 'Dead' || event.key === 'Process') return { kind: 'none' };
  // AltGr picks a level of the local layout; the character it makes is sent.
  if (event.key === 'AltGraph') return { kind: 'none' };
  const character = producedCharacter(event);
  const physical = kPhysical.get(event.code);
  if (character === null) return key(physical);
  const altGraph = event.getModifierState && event.getModifierState('AltGraph');
  const base = baseCharacter(event.code, layout);
  const us = base ? kUsKeys.get(base) : undefined;
  // Shortcuts name the key by what the layout shows on it. AltGr (Ctrl
  // and Alt together on some systems) picks a character instead.
  const shortcut = altGraph ? event.metaKey : event.ctrlKey || event.metaKey || event.altKey;
  if (shortcut) return us ? usKey(us) : key(physical);
  // The key itself where the host's Shift (or Caps Lock) makes the same
  // character of it; the character where it would not.
  const shifted = event.shiftKey || (event.getModifierState && event.getModifierState('CapsLock'));
  if (us && (character === base || (shifted && (character === us[1] || character === base.toUpperCase())))) {
    return usKey(us);
  }
  if (textInput) return { kind: 'text', text: character };
  return us ? usKey(us) : key(physical);
}
