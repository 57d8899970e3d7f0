#!/usr/bin/env node
// The GUI process: loads the UI toolkit's Node runtime and the application's
// C++ code, built as a Node addon, and runs the addon's main. The addon
// calls startUi() once it knows it needs windows (after the single-instance
// check): that compiles the markup and hands it to the addon, which then
// drives the windows through generated classes.
//
// usage: node ui_host.js --addon <file.node> [--ui <file.slint>]... [--runtime <node_modules>]
//                        [--program <executable>] [--markup-filter <module.js>] [-- args for the addon]
// --program is the executable the addon runs for (its argv[0]). A markup
// filter (tests only) rewrites each .slint file before it is compiled: its
// module exports filter(path, source, is_root) -> source.
'use strict';
const fs = require('fs');
const path = require('path');

function report(message) {
  process.stderr.write(`Brennvale: cannot start the user interface: ${message}\n`);
}
function fail(message) {
  report(message);
  process.exit(1);
}

const argv = process.argv.slice(2);
const options = { ui: [], runtime: process.env.BV_UI_RUNTIME_DIR || path.join(__dirname, '..', '..', '..', 'ui', 'runtime', 'node_modules') };
const rest = [];
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--') { rest.push(...argv.slice(i + 1)); break; }
  if (argv[i] === '--ui') options.ui.push(argv[++i]);
  else if (['--addon', '--runtime', '--program'].includes(argv[i])) options[argv[i].slice(2)] = argv[++i];
  else if (argv[i] === '--markup-filter') options.filter = require(path.resolve(argv[++i])).filter;
  else rest.push(argv[i]);
}
if (!options.addon) fail('usage: ui_host.js --addon <file.node> [--ui <file.slint>]...');

// Message bodies flow their words through the toolkit's FlexboxLayout,
// which 1.16 still keeps behind this switch.
process.env.SLINT_ENABLE_EXPERIMENTAL_FEATURES = '1';
let slint;
let Model;
try {
  const runtime = path.join(path.resolve(options.runtime), 'slint-ui');
  slint = require(path.join(runtime, 'rust-module.cjs'));
  ({ Model } = require(path.join(runtime, 'dist', 'models.js')));
} catch (e) {
  fail(`the UI runtime is missing (${options.runtime}); run scripts/setup.sh`);
}

let addon;
try {
  addon = require(path.resolve(options.addon));
} catch (e) {
  fail(`cannot load ${options.addon}: ${String(e.message).split('\n')[0]}`);
}

// Row models the application shares with a window: C++ forwards each row
// change, so the toolkit redraws only that row.
class RowModel extends Model {
  constructor(rows) { super(); this.rows = rows; }
  rowCount() { return this.rows.length; }
  rowData(row) { return this.rows[row]; }
  setRowData(row, value) { this.rows[row] = value; this.notifyRowDataChanged(row); }
  insertRow(row, value) { this.rows.splice(row, 0, value); this.notifyRowAdded(row, 1); }
  removeRow(row) { this.rows.splice(row, 1); this.notifyRowRemoved(row, 1); }
}

function compile(compiler, build, what) {
  compiler.style = 'fluent';
  const defs = build();
  const errors = compiler.diagnostics.filter((d) => d.level === 0);
  if (errors.length > 0) {
    const d = errors[0];
    throw new Error(`${d.fileName}:${d.lineNumber}: ${d.message}`);
  }
  if (Object.keys(defs).length === 0) throw new Error(`no component in ${what}`);
  return defs;
}

function compileFile(file) {
  const compiler = new slint.ComponentCompiler();
  const full = path.resolve(file);
  if (!options.filter) return compile(compiler, () => compiler.buildFromPath(full), file);
  const { filter } = options;
  compiler.fileLoader = (imported) => filter(imported, fs.readFileSync(imported, 'utf8'));
  return compile(compiler, () => compiler.buildFromSource(filter(full, fs.readFileSync(full, 'utf8'), true), full), file);
}

// The first window's markup is compiled at start; each other file only when
// one of its windows is first made, since a compiled file holds tens of MB
// that a program that never opens its windows (a host) would keep. The
// definitions answer by name: a name not yet known compiles the file that
// exports it (or, found in none, every file left). release() forgets what
// was compiled on demand; windows already made keep theirs.
function lazyMarkup(files) {
  const [first, ...later] = files;
  const eager = first ? compileFile(first) : {};
  let compiled = new Map();  // file -> its definitions
  const exports = (file, name) => {
    try {
      return new RegExp(`^export\\s+(component\\s+${name}\\b|\\{[^}]*\\b${name}\\b)`, 'm').test(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      return false;
    }
  };
  const find = (name) => {
    if (!/^[A-Z]\w*$/.test(name)) return undefined;  // only windows' names compile anything
    if (Object.prototype.hasOwnProperty.call(eager, name)) return eager[name];
    for (const defs of compiled.values()) if (Object.prototype.hasOwnProperty.call(defs, name)) return defs[name];
    const pending = later.filter((file) => !compiled.has(file));
    const named = pending.filter((file) => exports(file, name));
    for (const file of named.length > 0 ? named : pending) {
      const started = Date.now();
      let defs = {};
      try {
        defs = compileFile(file);
        process.stderr.write(`Brennvale: compiled the UI markup ${path.basename(file)} in ${Date.now() - started} ms\n`);
      } catch (e) {
        // Not asked again until release(): the window is then reported missing.
        process.stderr.write(`Brennvale: cannot compile the UI markup ${String(e.message).split('\n')[0]}\n`);
      }
      compiled.set(file, defs);
      if (Object.prototype.hasOwnProperty.call(defs, name)) return defs[name];
    }
    return undefined;
  };
  const definitions = new Proxy({}, {
    has: (target, name) => typeof name === 'string' && find(name) !== undefined,
    get: (target, name) => (typeof name === 'string' ? find(name) : undefined),
  });
  return { definitions, release: () => { compiled = new Map(); } };
}

function displayError(e) {
  const display = process.env.WAYLAND_DISPLAY || process.env.DISPLAY || process.env.SLINT_BACKEND;
  return new Error(`cannot open the display ${display} (${String(e.message).split('\n')[0]})`);
}

// Prints one clear line and returns false when the UI cannot start.
function startUi() {
  try {
    // The application keeps running with no window open (tray, activation).
    // With a backend named, this is where it connects to the display.
    try {
      slint.setQuitOnLastWindowClosed(false);
    } catch (e) {
      throw displayError(e);
    }
    const markup = lazyMarkup(options.ui);
    // The toolkit would fall back to a framebuffer console; a desktop
    // process needs a display server.
    if (!process.env.SLINT_BACKEND && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
      throw new Error('no display (neither DISPLAY nor WAYLAND_DISPLAY is set)');
    }
    // Fonts the markup names by family are registered before any window exists.
    const fontPath = path.join(path.resolve(options.runtime), '@fortawesome', 'fontawesome-free', 'webfonts', 'fa-solid-900.ttf');
    if (!fs.existsSync(fontPath)) {
      process.stderr.write(`Failed to register Font Awesome for Slint window: ${fontPath} not found\n`);
    }
    // Creating a window is where a broken display shows; probe once so the
    // failure is one clear line instead of a stack trace later.
    const probe = new slint.ComponentCompiler();
    const probeDefs = compile(probe, () => probe.buildFromSource('export component Probe inherits Window {}', 'probe.slint'), 'probe');
    try {
      probeDefs.Probe.create();
    } catch (e) {
      throw displayError(e);
    }
    // The toolkit's pump itself, called straight from the program's loop.
    addon.install(markup.definitions, slint.processEvents, (rows) => new RowModel(rows), markup.release);
    return true;
  } catch (e) {
    report(String(e.message).split('\n')[0]);
    return false;
  }
}

const code = addon.main([options.program || options.addon, ...rest], startUi);
process.exitCode = code;
// Windows and timers of the toolkit must not keep the process alive.
process.exit(code);
