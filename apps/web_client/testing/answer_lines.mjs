// The line protocol of the Chromium drivers (person.mjs, the glass
// benchmark's web_glass_viewer.mjs): each stdin line "NAME WORDS..." runs
// commands[NAME](...WORDS), one after the other, and its answer is a line
// through `say` ("failed <why>" when it threw or there is no such command).
// Once stdin closes, `close` runs after the last command and the process
// ends.
import { createInterface } from 'node:readline';

export function answerLines(commands, say, close) {
  let pending = Promise.resolve();
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const [name, ...words] = line.split(' ');
    pending = pending.then(async () => {
      const command = commands[name];
      if (!command) return say(`failed unknown command ${name}`);
      try {
        say(await command(...words));
      } catch (error) {
        say(`failed ${name}: ${String(error).split('\n')[0]}`);
      }
    });
  });
  lines.on('close', async () => {
    await pending;
    await close();
    process.exit(0);
  });
}
