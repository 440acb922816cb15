// The page script's pure helpers, evaluated on their own in a fresh context: everything above the
// line where the page starts touches neither the document nor the shell.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const UI_DIR = process.env.LAUNCHER_UI_DIR
  ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const START_MARKER = '// ---- The page starts here. ----';

const NAMES = [
  'human', 'count', 'day', 'channelName', 'duration', 'installPath', 'railSegments', 'errorHeadline',
  'keepInstalled', 'heroState', 'facts', 'sampleRate', 'progressView', 'messageLine', 'doneMessage',
  'repairOffer', 'repairStands', 'repairAfterStart',
  'sizeText', 'sameSize', 'displayScreen', 'displaySizes', 'displayChoice', 'displayHintText',
];

export function appSource() {
  return readFileSync(join(UI_DIR, 'app.js'), 'utf8');
}

export function loadHelpers() {
  const source = appSource();
  const cut = source.indexOf(START_MARKER);
  if (cut < 0) throw new Error(`app.js has no line "${START_MARKER}"`);
  const pure = source.slice(0, cut).replace(/^export /gm, '');
  // Values made in the context come back with the context's prototypes; JSON gives plain ones
  // for deepEqual where a test compares whole records.
  const helpers = vm.runInNewContext(`${pure}\n({ ${NAMES.join(', ')} })`, {}, { filename: 'app.js' });
  return helpers;
}

export const plain = (value) => JSON.parse(JSON.stringify(value));
