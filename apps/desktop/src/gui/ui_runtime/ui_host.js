#!/usr/bin/env node
// The GUI process: loads the UI toolkit's Node runtime, compiles the
// application's markup, and hands both to the application's C++ code, built
// as a Node addon, which then drives the windows through generated classes.
//
// usage: node ui_host.js --addon <file.node> --ui <file.slint>... [--runtime <node_modules>] [-- args for the addon]
'use strict';
const fs = require('fs');
const path = require('path');

function fail(message) {
  process.stderr.write(`Brennvale: cannot start the user interface: ${message}\n`);
  process.exit(1);
}

const argv = process.argv.slice(2);
const options = { ui: [], runtime: process.env.BV_UI_RUNTIME_DIR || path.join(__dirname, '..', '..', '..', 'ui', 'runtime', 'node_modules') };
const rest = [];
for (let i = 0; i < argv.length; ++i) {
  if (argv[i] === '--') { rest.push(...argv.slice(i + 1)); break; }
  if (argv[i] === '--ui') options.ui.push(argv[++i]);
  else if (argv[i] === '--addon' || argv[i] === '--runtime') options[argv[i].slice(2)] = argv[++i];
  else rest.push(argv[i]);
}
if (!options.addon || options.ui.length === 0) fail('usage: ui_host.js --addon <file.node> --ui <file.slint>...');

let slint;
try {
  slint = require(path.join(path.resolve(options.runtime), 'slint-ui', 'rust-module.cjs'));
} catch (e) {
  fail(`the UI runtime is missing (${options.runtime}); run scripts/setup.sh`);
}

// The application keeps running with no window open (tray, activation).
slint.setQuitOnLastWindowClosed(false);

const definitions = {};
for (const file of options.ui) {
  const compiler = new slint.ComponentCompiler();
  compiler.style = 'fluent';
  const defs = compiler.buildFromPath(path.resolve(file));
  const errors = compiler.diagnostics.filter((d) => d.level === 0);
  if (errors.length > 0 || Object.keys(defs).length === 0) {
    const d = errors[0];
    fail(d ? `${d.fileName}:${d.lineNumber}: ${d.message}` : `no component in ${file}`);
  }
  Object.assign(definitions, defs);
}

// The toolkit would fall back to a framebuffer console; a desktop process
// needs a display server.
if (!process.env.SLINT_BACKEND && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  fail('no display (neither DISPLAY nor WAYLAND_DISPLAY is set)');
}

// Fonts the markup names by family are registered before any window exists.
const fontDir = path.join(path.resolve(options.runtime), '@fortawesome', 'fontawesome-free', 'webfonts');
const fontPath = path.join(fontDir, 'fa-solid-900.ttf');
if (!fs.existsSync(fontPath)) {
  process.stderr.write(`Failed to register Font Awesome for Slint window: ${fontPath} not found\n`);
}

// Creating a window is where a broken display shows; probe once so the
// failure is one clear line instead of a stack trace later.
try {
  const first = Object.values(definitions)[0];
  first.create();
} catch (e) {
  fail(String(e.message).split('\n')[0]);
}

let addon;
try {
  addon = require(path.resolve(options.addon));
} catch (e) {
  fail(`cannot load ${options.addon}: ${e.message}`);
}
addon.install(definitions, () => slint.processEvents() !== 1);
const code = addon.main([options.addon, ...rest]);
process.exitCode = code;
// Windows and timers of the toolkit must not keep the process alive.
process.exit(code);
