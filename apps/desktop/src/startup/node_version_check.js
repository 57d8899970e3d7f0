// Preloaded (node --require) before the UI host, so that a Node too old for
// the UI toolkit stops the start with one line instead of failing somewhere
// inside the toolkit.
'use strict';
// The oldest Node.js the UI host runs on: Debian 12's (18.20). Our addon
// needs Node-API 8, the toolkit's binding (slint-ui 1.16) runs there
// although its own documents ask for 20; older lines are out of support.
const minimumMajor = 18;
const major = Number(String(process.versions.node).split('.')[0]);
if (!(major >= minimumMajor)) {
  process.stderr.write(`Brennvale: cannot start the user interface: it needs Node.js ${minimumMajor} or newer, ` +
                       `and ${process.execPath} is ${process.version}\n`);
  process.exit(1);
}
