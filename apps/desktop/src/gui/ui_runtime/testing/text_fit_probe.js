// A markup filter for the GUI host (ui_host.js --markup-filter) that lets
// a test measure every Text element of a window: each one reports its text,
// its box in the window and its natural width at its font to the global of
// text_fit_probe.slint, and can be hidden or drawn without its ellipsis.
// The root component also gets a one-pixel frame marker in its corner.
'use strict';
const path = require('path');

const probeFile = path.join(__dirname, 'text_fit_probe.slint');
// Files are named from the markup's root folder, wherever that tree is.
const kUiRoot = `${path.sep}apps${path.sep}desktop${path.sep}ui${path.sep}`;
let counter = 0;

// Where in `source` comments and string literals are: a scanner that
// skips them and tracks bracket depth.
function scan(source, visit) {
  let depth = 0;
  for (let i = 0; i < source.length;) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      const end = source.indexOf('\n', i);
      i = end < 0 ? source.length : end;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? source.length : end + 2;
    } else if (c === '"') {
      i = skipString(source, i);
    } else {
      if (c === '{' || c === '(' || c === '[') ++depth;
      if (c === '}' || c === ')' || c === ']') --depth;
      if (visit(i, c, depth) === false) return;
      ++i;
    }
  }
}

// The index after the string literal that starts at `start`; "\{...}"
// interpolations may hold strings of their own.
function skipString(source, start) {
  let i = start + 1;
  while (i < source.length && source[i] !== '"') {
    if (source[i] === '\\' && source[i + 1] === '{') {
      let depth = 0;
      for (i += 1; i < source.length; ++i) {
        if (source[i] === '"') { i = skipString(source, i) - 1; continue; }
        if (source[i] === '{') ++depth;
        if (source[i] === '}' && --depth === 0) break;
      }
      ++i;
    } else {
      i += source[i] === '\\' ? 2 : 1;
    }
  }
  return i + 1;
}

// The index of the bracket that closes the one at `open`.
function closing(source, open) {
  let found = -1;
  const base = { at: open };
  scan(source.slice(open), (i, c, depth) => {
    if (depth === 0 && (c === '}' || c === ')' || c === ']')) { found = base.at + i; return false; }
    return true;
  });
  return found;
}

// The bindings `name: expression;` written directly in the block between
// `open` and `close`: the expression's range.
function bindingOf(source, open, close, name) {
  const body = source.slice(open + 1, close);
  let result = null;
  let statementStart = 0;
  scan(body, (i, c, depth) => {
    if (depth !== 0) return true;
    if (c === ';' || c === '}') { statementStart = i + 1; return true; }
    if (c !== ':' || result) return true;
    const head = body.slice(statementStart, i).replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\//g, '').trim();
    if (head !== name) { statementStart = body.length; return true; }
    const rest = body.slice(i + 1);
    let end = rest.length;
    scan(rest, (j, d, dd) => {
      if (dd === 0 && d === ';') { end = j; return false; }
      if (dd < 0) { end = j; return false; }
      return true;
    });
    if (end >= 0) result = { start: open + 1 + i + 1, end: open + 1 + i + 1 + end };
    return true;
  });
  return result;
}

function isIdentChar(c) { return c !== undefined && /[\w-]/.test(c); }

// Every `Text {` and `StyledText {` element in the source: the index of its
// brace, its id and whether it is styled.
function textElements(source) {
  const found = [];
  scan(source, (i, c) => {
    const styled = source.startsWith('StyledText', i);
    if (!styled && (c !== 'T' || source.startsWith('Text', i) === false)) return true;
    const length = styled ? 10 : 4;
    if (isIdentChar(source[i - 1]) || isIdentChar(source[i + length])) return true;
    let j = i + length;
    while (/\s/.test(source[j])) ++j;
    if (source[j] !== '{') return true;
    const before = source.slice(0, i);
    if (/inherits\s*$/.test(before)) return true;
    const named = /([\w-]+)\s*:=\s*$/.exec(before);
    // The first element of an `if` or `for`.
    const repeated = /\b(?:if|for)\b[^;{}]*:\s*(?:[\w-]+\s*:=\s*)?$/.test(before);
    found.push({ at: i, brace: j, id: named ? named[1] : null, repeated, styled });
    return true;
  });
  return found;
}

// Every named `PopupWindow {` in the source: its block's range and the
// offset of its origin in the window, as an expression. A popup's
// elements report their places in the popup, which lies at its x and y in
// the element that holds it; a popup whose holder has no name keeps no offset.
function popups(source) {
  const found = [];
  const opens = [];
  scan(source, (i, c) => {
    if (c === '{') opens.push(i);
    if (c === '}') opens.pop();
    if (c !== 'P' || !source.startsWith('PopupWindow', i) || isIdentChar(source[i - 1])) return true;
    let j = i + 'PopupWindow'.length;
    while (/\s/.test(source[j])) ++j;
    if (source[j] !== '{') return true;
    const named = /([\w-]+)\s*:=\s*$/.exec(source.slice(0, i));
    const holderBrace = opens[opens.length - 1];
    if (!named || holderBrace === undefined) return true;
    const head = source.slice(0, holderBrace).replace(/[\s\S]*[;{}]/, '');
    const holderName = /\bcomponent\s+[\w-]+(?:\s+inherits\s+[\w-]+)?\s*$/.test(head) ? 'root'
      : (/([\w-]+)\s*:=\s*[\w.-]+\s*$/.exec(head) || [])[1];
    if (!holderName) return true;
    const close = closing(source, j);
    if (close < 0) return true;
    const id = named[1];
    found.push({
      start: j, end: close,
      x: ` + (${holderName}.absolute-position.x + ${id}.x) / 1px`,
      y: ` + (${holderName}.absolute-position.y + ${id}.y) / 1px`,
    });
    return true;
  });
  return found;
}

function lineOf(source, index) {
  let line = 1;
  for (let i = 0; i < index; ++i) if (source[i] === '\n') ++line;
  return line;
}

// What a Text reports.
// Inside a popup, the popup's place in the window is added (offsetX, offsetY).
function plainProbe(e, index, where, visible, offsetX, offsetY) {
  return [
    '',
    `property <int> text-fit-round: TextFitProbe.round;`,
    `changed text-fit-round => { TextFitProbe.report(${index}, ${JSON.stringify(where)}, self.text, [`,
    // The toolkit counts the place of an `if` or `for` element twice in
    // its absolute position.
    e.repeated ? ` (self.absolute-position.x - self.x) / 1px${offsetX}, (self.absolute-position.y - self.y) / 1px${offsetY},`
      : ` self.absolute-position.x / 1px${offsetX}, self.absolute-position.y / 1px${offsetY},`,
    ' self.width / 1px, self.height / 1px,',
    // The font first: measuring a text whose font size waits on another
    // text's measure would measure inside a measure, which the toolkit refuses.
    ' self.font-size / 1px, self.letter-spacing / 1px, self.font-weight, self.preferred-width / 1px,',
    ' self.wrap != TextWrap.no-wrap ? 1 : 0, self.overflow == TextOverflow.elide ? 1 : 0, TextFitProbe.round,',
    // A wrapping text's height at its box's width, and where its line sits.
    ' self.preferred-height / 1px, self.horizontal-alignment == TextHorizontalAlignment.right ? 2',
    ' : self.horizontal-alignment == TextHorizontalAlignment.center ? 1 : 0,',
    // A text no screen reader reads is a measure or a glyph, not a line to read.
    ' self.accessible-role == AccessibleRole.none ? 0 : 1,',
    // Where it lies in what holds it, which may clip it or draw past it.
    ' self.x / 1px, parent.width / 1px,',
    // A screen reader gets the whole text however it is drawn.
    ' self.accessible-label == self.text ? 1 : 0]); }',
    visible ? '' : `visible: !TextFitProbe.hidden[${index}];`,
    '',
  ].join('\n');
}

// What a StyledText reports: its accessible label for its text, which the
// markup composes from the same runs; it always wraps at its width and never
// elides.
function styledProbe(e, index, where, visible, offsetX, offsetY) {
  return [
    '',
    `property <int> text-fit-round: TextFitProbe.round;`,
    `changed text-fit-round => { TextFitProbe.report(${index}, ${JSON.stringify(where)}, self.accessible-label, [`,
    e.repeated ? ` (self.absolute-position.x - self.x) / 1px${offsetX}, (self.absolute-position.y - self.y) / 1px${offsetY},`
      : ` self.absolute-position.x / 1px${offsetX}, self.absolute-position.y / 1px${offsetY},`,
    ' self.width / 1px, self.height / 1px,',
    ' self.default-font-size / 1px, 0, 400, self.preferred-width / 1px, 1, 0, TextFitProbe.round,',
    ' self.preferred-height / 1px, self.horizontal-alignment == TextHorizontalAlignment.right ? 2',
    ' : self.horizontal-alignment == TextHorizontalAlignment.center ? 1 : 0,',
    ' self.accessible-role == AccessibleRole.none ? 0 : 1,',
    ' self.x / 1px, parent.width / 1px, 1]); }',
    visible ? '' : `visible: !TextFitProbe.hidden[${index}];`,
    '',
  ].join('\n');
}

// The markup of `file` as the check compiles it; the root file (the one
// compiled, not imported) exports the probe's global.
function filter(file, source, root = false) {
  if (!file.endsWith('.slint') || path.resolve(file) === probeFile) return source;
  const at = file.lastIndexOf(kUiRoot);
  const name = at >= 0 ? file.slice(at + kUiRoot.length) : path.basename(file);
  const elements = textElements(source);
  const popupRanges = popups(source);
  // From the end, so that earlier indices stay valid.
  let out = source;
  for (const e of elements.reverse()) {
    const close = closing(out, e.brace);
    if (close < 0) continue;
    const index = counter++;
    const where = e.id ? `${name} ${e.id}` : `${name}:${lineOf(source, e.at)}`;
    // The innermost popup it lies in, whose origin its place is counted from.
    const popup = popupRanges.filter((p) => p.start < e.brace && e.brace < p.end).pop();
    const offsetX = popup ? popup.x : '', offsetY = popup ? popup.y : '';
    const visible = bindingOf(out, e.brace, close, 'visible');
    const overflow = bindingOf(out, e.brace, close, 'overflow');
    // Replaced from the later binding first.
    const edits = [];
    if (visible) edits.push({ ...visible, text: ` (${out.slice(visible.start, visible.end)}) && !TextFitProbe.hidden[${index}]` });
    if (overflow) {
      edits.push({ ...overflow, text: ` TextFitProbe.clip_all || TextFitProbe.unelided[${index}] ? TextOverflow.clip : (${out.slice(overflow.start, overflow.end)})` });
    }
    edits.sort((a, b) => b.start - a.start);
    for (const edit of edits) out = out.slice(0, edit.start) + edit.text + out.slice(edit.end);
    const probe = (e.styled ? styledProbe : plainProbe)(e, index, where, visible, offsetX, offsetY);
    out = out.slice(0, e.brace + 1) + probe + out.slice(e.brace + 1);
  }
  // The frame marker, drawn last in each window component.
  const windows = [...out.matchAll(/export\s+component\s+\w+\s+inherits\s+Window\s*\{/g)].reverse();
  for (const w of windows) {
    const close = closing(out, w.index + w[0].length - 1);
    if (close < 0) continue;
    const marker = '\n    Rectangle { x: 0px; y: 0px; width: 1px; height: 1px; background: TextFitProbe.frame ? #ff00ff : #00ff00; }\n';
    out = out.slice(0, close) + marker + out.slice(close);
  }
  const exported = root ? '\nexport { TextFitProbe }\n' : '';
  return `import { TextFitProbe } from ${JSON.stringify(probeFile)};\n${out}${exported}`;
}

module.exports = { filter };
