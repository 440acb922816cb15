// The launcher's page: a few state variables, the whole window drawn from them, the backend's
// commands and its three events. Every figure comes from the backend; only the download speed and
// the time left are estimated here.
//
// The pure helpers come first and touch neither the document nor the shell, so that the unit
// tests can evaluate them on their own (up to the line that starts the page).

const RAMP = ['#8ac86f', '#56a94f', '#4fa74c', '#4fa74c', '#3f9042'];
const SEP = /[\\/]/;

export function human(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} kB`;
  return `${n} B`;
}

function count(n) {
  return Number(n).toLocaleString('en-US');
}

function day(iso) {
  return new Date(iso).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
}

function channelName(channel) {
  return channel === 'beta' ? 'Beta' : 'Stable';
}

function duration(s) {
  if (s >= 5400) return `${Math.round(s / 3600)} h`;
  if (s >= 90) return `${Math.round(s / 60)} min`;
  return `${Math.max(1, Math.round(s))} s`;
}

// The game gets a folder of its own inside the one picked, so that uninstalling never empties a
// shared folder. A drive root keeps its backslash: D:\ becomes D:\corbelwick.
function installPath(picked) {
  if (/[\\/]corbelwick[\\/]?$/i.test(picked)) return picked;
  const sep = picked.includes('\\') ? '\\' : '/';
  let end = picked.length;
  while (end > 0 && SEP.test(picked[end - 1])) end -= 1;
  return `${picked.slice(0, end)}${sep}corbelwick`;
}

// Segment i of the phase rail recedes like the logo's panels.
function railSegments(filled, active) {
  return RAMP.map((colour, i) => ({
    width: 22 - (11 * i) / 4,
    height: 9 - i,
    done: i < filled,
    now: active && i === filled,
    background: i < filled ? colour : active && i === filled ? `${colour}55` : null,
  }));
}

function errorHeadline(error, status) {
  if (status?.installedError) return 'Install record damaged';
  if (error.endsWith(' is not in the store')) return 'No build on this channel yet';
  if (error.startsWith('download failed')) return 'Cannot reach the build store';
  return 'Cannot check for updates';
}

// While a job runs the backend leaves out the install record (the job may be rewriting it); the
// page keeps the summary it knew, so the texts do not flip to "not installed" for the job's time.
function keepInstalled(previous, next) {
  if (!next.busy || next.installed || next.installedError || !previous) return next;
  return { ...next, installed: previous.installed, installedError: previous.installedError };
}

function hasRoom(status, offer) {
  return status.freeBytes == null || status.freeBytes >= offer.needBytes;
}

const JOB_HEADLINES = {
  verify: 'Verifying files', repair: 'Repairing', uninstall: 'Uninstalling',
};

// The hero card's state, the first that holds. `view` carries the state variables and the
// derived busy name and installed summary.
function heroState({ status: s, installed, busy, job, offer, offerError, repair: offered }) {
  if (busy) {
    const p = job?.name === busy ? job.progress : null;
    let step;
    if (p?.phase === 'downloading') step = 1;
    else if (p?.phase === 'assembling') step = 2;
    else if (p?.phase === 'committing') step = 3;
    else if (busy === 'update' || busy === 'repair') step = 0;
    else step = Math.min(4, Math.floor(((p?.done ?? 0) / Math.max(1, p?.total ?? 1)) * 5));
    const stoppable = ['update', 'repair', 'verify'].includes(busy) && p?.phase !== 'committing';
    return {
      name: 'busy',
      headline: busy === 'update' ? (installed ? 'Updating' : 'Installing') : JOB_HEADLINES[busy] ?? 'Working',
      rail: [step, true],
      primary: { text: busy === 'verify' ? 'Stop' : 'Pause', enabled: stoppable, action: 'stop' },
      secondary: null,
    };
  }
  // Damaged files that a verify found are offered for repair beside whatever the card shows,
  // except while the game plays: the backend refuses to repair files the game has open.
  const repair = offered ? { text: 'Repair', action: 'repair' } : null;
  if (s.playing) {
    return {
      name: 'playing', headline: 'Playing', rail: [5, false],
      primary: { text: 'Running', enabled: false, action: null }, secondary: null,
    };
  }
  if (installed && ((offer && offer.upToDate) || (!offer && offerError != null))) {
    return {
      name: 'ready', headline: 'Ready to play', rail: [5, false],
      primary: { text: 'Play', enabled: true, action: 'play' }, secondary: repair,
    };
  }
  if (offer && !offer.upToDate) {
    return {
      name: 'offer',
      headline: installed ? 'Update available' : 'Install corbelwick',
      rail: [0, false],
      primary: { text: installed ? 'Update' : 'Install', enabled: hasRoom(s, offer), action: 'update' },
      secondary: repair ?? (installed ? { text: 'Play this build', action: 'play' } : null),
    };
  }
  const failed = offerError != null;
  return {
    name: failed ? 'failed' : 'checking',
    headline: failed ? errorHeadline(offerError, s) : 'Checking for updates',
    rail: [0, !failed],
    primary: failed ? { text: 'Try again', enabled: true, action: 'recheck' }
      : { text: 'Checking', enabled: false, action: 'recheck' },
    secondary: repair,
  };
}

function facts({ status: s, installed, busy, offer }) {
  const rows = [];
  if (installed) rows.push(['Installed', `${installed.buildId} · ${channelName(installed.channel)}`]);
  if (offer) {
    rows.push([installed ? 'Latest' : 'Build', `${offer.buildId} · published ${day(offer.publishedAt)}`]);
  }
  if (offer && !offer.upToDate && !busy) {
    rows.push(['Download', offer.downloadBytes !== 0
      ? `${human(offer.downloadBytes)} in ${count(offer.downloadChunks)} pieces`
      : 'nothing (every piece is already here)']);
    if (offer.reuseBytes !== 0) rows.push(['Reused', `${human(offer.reuseBytes)} already on this drive`]);
    rows.push(['Space', `${human(offer.needBytes)} needed while updating · `
      + (s.freeBytes != null ? `${human(s.freeBytes)} free` : 'free space unknown')]);
  }
  return rows;
}

// Adds a speed sample and gives the rate in bytes a second over the last 8 seconds or so of
// samples (0 until they span more than 1.5 s).
function sampleRate(samples, now, done) {
  samples.push([now, done]);
  while (samples.length > 2 && now - samples[0][0] > 8000) samples.shift();
  const [t0, b0] = samples[0];
  return now - t0 > 1500 ? ((done - b0) * 1000) / (now - t0) : 0;
}

const PHASE_LABELS = {
  downloading: (p) => `Downloading ${count(p.itemsDone)} of ${count(p.itemsTotal)} pieces`,
  assembling: (p) => `Writing ${count(p.itemsDone)} of ${count(p.itemsTotal)} files`,
  committing: () => 'Finishing',
  verifying: (p) => `Checking ${count(p.itemsDone)} of ${count(p.itemsTotal)} files`,
  removing: (p) => `Removing ${count(p.itemsDone)} of ${count(p.itemsTotal)} files`,
};
const TIMED_PHASES = ['downloading', 'verifying', 'assembling'];

// The progress block from the last report and the current rate.
function progressView(p, rate) {
  if (!p) return { label: 'Starting', pct: '', width: '0', numbers: '' };
  const share = p.total !== 0 ? p.done / p.total : 0;
  // Removing counts files, not bytes.
  let numbers = p.phase === 'removing'
    ? `${count(p.done)} of ${count(p.total)} files`
    : `${human(p.done)} of ${human(p.total)}`;
  if (rate > 0 && TIMED_PHASES.includes(p.phase)) {
    numbers += ` · ${human(rate)}/s · about ${duration((p.total - p.done) / rate)} left`;
  }
  return {
    label: PHASE_LABELS[p.phase]?.(p) ?? p.phase,
    pct: `${Math.floor(share * 100)}%`,
    width: `${(share * 100).toFixed(2)}%`,
    numbers,
  };
}

function messageLine({ lastMessage, repair, offerError, busy, installed, status }) {
  if (lastMessage) return lastMessage;
  if (repair) return repair.message;
  if (offerError != null && !busy) return { text: offerError, error: !installed };
  if (status.launcherNotice) return { text: status.launcherNotice, error: false };
  return null;
}

function doneMessage(d) {
  let text = d.message;
  if (d.bad?.length) text += `: ${d.bad.slice(0, 3).join(', ')}${d.bad.length > 3 ? ' …' : ''}`;
  return { text, error: !d.ok && !d.cancelled };
}

// The repair offer, made by a verify that found damaged files. It holds the verify's message,
// which names Repair and the files, so the message is shown from the offer and goes with it. `s`
// is the status the verify ended on: the offer is for that install.
function repairOffer(done, s) {
  if (done.job !== 'verify' || !done.bad?.length) return null;
  return {
    message: doneMessage(done), installDir: s?.installDir ?? null, buildId: s?.installed?.buildId ?? null,
  };
}

// The offer stands while the install it was found in does: a status that shows another folder,
// another build, a damaged record or nothing installed drops it. A status taken while a job runs
// says nothing of the install (the backend leaves the record out), so it keeps the offer. An
// offer made before the page saw any record (it opened during the verify) is for the build the
// first record shows, so that a later status with another build drops it too.
function repairStands(offer, s) {
  if (!offer || !s || s.busy) return offer;
  if (!s.installed || s.installedError) return null;
  if (offer.installDir != null && s.installDir !== offer.installDir) return null;
  if (offer.buildId == null) return { ...offer, buildId: s.installed.buildId };
  if (s.installed.buildId !== offer.buildId) return null;
  return offer;
}

// What start_job's answer leaves of the offer: a started job takes it, a refused one leaves it,
// and a job whose "job-done" came before the answer has already set it from its own end.
function repairAfterStart(offer, started, endedMeanwhile) {
  return started && !endedMeanwhile ? null : offer;
}

// Display row helpers.

function sizeText([w, h]) {
  return `${w} × ${h}`;
}

function sameSize(a, b) {
  return a[0] === b[0] && a[1] === b[1];
}

function displayScreen(display) {
  const c = display?.current;
  if (!c) return null;
  return display.screens.find((s) => s.id === c.screenId && s.index === c.screenIndex)
    ?? display.screens.find((s) => s.id === c.screenId) ?? null;
}

function displaySizes(screen, mode, now) {
  if (mode === 'borderless') return [screen.size];
  if (mode === 'fullscreen') return [...screen.fullscreenSizes];
  const sizes = [...screen.windowSizes];
  const fits = now[0] <= screen.workArea[0] && now[1] <= screen.workArea[1];
  if (fits && !sizes.some((s) => sameSize(s, now))) {
    // A window that the player dragged to another size keeps that size on offer.
    sizes.push(now);
    sizes.sort((a, b) => b[0] * b[1] - a[0] * a[1] || b[0] - a[0]);
  }
  return sizes;
}

// The whole choice that a change of one select sends, or null when there is nothing to change.
function displayChoice(display, select, value) {
  const current = display?.current;
  const screen = displayScreen(display);
  if (!current || !screen) return null;
  let change;
  if (select === 'screen') {
    const chosen = display.screens[Number(value)];
    if (!chosen) return null;
    change = {
      screenId: chosen.id, screenIndex: chosen.index,
      size: current.mode === 'windowed' ? current.size : chosen.size,
    };
  } else if (select === 'mode') {
    change = { mode: value, size: value === 'windowed' ? current.size : screen.size };
  } else {
    change = { size: value.split('x').map(Number) };
  }
  const c = { ...current, ...change };
  return { screenId: c.screenId, screenIndex: c.screenIndex, mode: c.mode, size: c.size };
}

function displayHintText(display, playing) {
  if (playing) return 'The game is running: change these in its Graphics settings, or here after it closes.';
  if (display.source === 'pending') return 'Changed here: the game takes it when you press Play.';
  return "Applies at the next Play. The game's Graphics tab shares these.";
}

// ---- The page starts here. ----

const shell = window.__SHELL__;
// The shell puts its API object in before any script runs; without it (the file opened in an
// ordinary browser) the page stays in its initial state.
if (!shell) throw new Error('corbelwick: the launcher shell is not there, so the page cannot start');
const { invoke, listen } = shell;

const IDS = [
  'kicker', 'rail', 'headline', 'facts', 'notes', 'primary', 'secondary', 'progress', 'phase', 'pct',
  'fill', 'numbers', 'message', 'dir', 'space', 'changeDir', 'filesHint', 'verify', 'uninstall',
  'saved', 'storeRow', 'store', 'launcherVersion', 'launcherUpdate', 'displayRow', 'screen', 'mode',
  'resolution', 'modeWarn', 'displayHint',
];
const el = Object.fromEntries(IDS.map((id) => [id, document.getElementById(id)]));
const channelButtons = [...document.querySelectorAll('.seg button')];

let status = null;
let offer = null;
let offerError = null;
let job = null;
let lastMessage = null;
let samples = [];
let display = null;
// The repair offer (repairOffer): it stands until a job starts or a status shows that the
// install it was found in has gone; the game running only hides it.
let repair = null;
// "job-done" events seen, so that a start_job answer that arrives after its job has already
// ended does not mark the job as running again.
let jobsEnded = 0;
// Checks started so far: only the latest one's answer is taken.
let checks = 0;

const message = (error) => String(error);

function setMessage(text, error = false) {
  lastMessage = text ? { text, error } : null;
}

function setTitle(node, text) {
  if (text) node.title = text;
  else node.removeAttribute('title');
}

function drawRail(filled, active) {
  el.rail.replaceChildren(...railSegments(filled, active).map((seg) => {
    const i = document.createElement('i');
    i.style.width = `${seg.width}px`;
    i.style.height = `${seg.height}px`;
    if (seg.done) i.classList.add('done');
    if (seg.now) i.classList.add('now');
    if (seg.background) i.style.background = seg.background;
    if (seg.done) i.style.boxShadow = 'none';
    return i;
  }));
}

function drawFacts(rows) {
  el.facts.replaceChildren(...rows.flatMap(([term, value]) => {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.title = value;
    return [dt, dd];
  }));
}

function drawProgress(p) {
  const rate = p ? sampleRate(samples, performance.now(), p.done) : 0;
  const v = progressView(p, rate);
  el.phase.textContent = v.label;
  el.pct.textContent = v.pct;
  el.fill.style.width = v.width;
  el.numbers.textContent = v.numbers;
}

const ACTIONS = {
  stop: () => invoke('stop_job').catch(() => {}),
  play: () => play(),
  update: () => start('update'),
  repair: () => start('repair'),
  recheck: () => recheck(),
};

function render() {
  const s = status;
  if (!s) return;
  const installed = s.installed;
  const busy = job ? job.name : s.busy;
  const view = { status: s, installed, busy, job, offer, offerError, lastMessage, repair };

  el.launcherVersion.textContent = `Launcher ${s.launcherVersion}`;

  el.dir.textContent = s.installDir;
  setTitle(el.dir, s.installDir);
  el.space.textContent = s.freeBytes != null ? `${human(s.freeBytes)} free on this drive` : '';
  el.saved.textContent = s.savedDir;
  el.storeRow.hidden = Boolean(s.storeIsDefault);
  el.store.textContent = s.store;
  for (const b of channelButtons) {
    b.setAttribute('aria-checked', String(b.dataset.channel === s.channel));
    b.disabled = Boolean(busy);
  }
  el.filesHint.textContent = installed
    ? `${count(installed.files)} files, ${human(installed.bytes)}, installed ${day(installed.installedAt)}.`
    : 'Not installed.';
  el.changeDir.disabled = Boolean(busy || installed);
  setTitle(el.changeDir, installed ? 'Uninstall first to install somewhere else' : '');
  el.verify.disabled = Boolean(busy || !installed);
  el.uninstall.disabled = Boolean(busy || !(installed || s.installedError) || s.playing);

  const notes = offer?.notes;
  el.notes.hidden = !notes;
  el.notes.textContent = notes || '';

  el.secondary.hidden = true;
  el.progress.hidden = !busy;

  drawFacts(facts(view));

  const hero = heroState(view);
  el.kicker.textContent = channelName(s.channel);
  el.headline.textContent = hero.headline;
  drawRail(...hero.rail);
  el.primary.textContent = hero.primary.text;
  el.primary.disabled = !hero.primary.enabled;
  el.primary.onclick = ACTIONS[hero.primary.action] ?? null;
  if (hero.secondary) {
    el.secondary.hidden = false;
    el.secondary.textContent = hero.secondary.text;
    el.secondary.onclick = ACTIONS[hero.secondary.action];
  }
  if (busy) drawProgress(job?.name === busy ? job.progress : null);
  if (hero.name === 'offer' && !hasRoom(s, offer)) {
    setMessage(`Not enough free space: ${human(offer.needBytes)} needed, ${human(s.freeBytes)} free. `
      + 'Free some space or pick another folder.', true);
  }

  renderDisplay();

  const line = messageLine({ ...view, lastMessage });
  el.message.hidden = !line;
  el.message.textContent = line ? line.text : '';
  el.message.classList.toggle('error', Boolean(line?.error));
}

async function refresh() {
  status = keepInstalled(status, await invoke('status'));
  repair = repairStands(repair, status);
  render();
}

async function recheck() {
  const mine = ++checks;
  offerError = null;
  render();
  try {
    const answer = await invoke('check_update');
    // A check started since (after a change of channel or folder, say) answers for what holds
    // now; this one's answer, earlier or later, would show the old channel's or folder's build.
    if (mine !== checks) return;
    offer = answer;
    if (offer?.channelFallback) {
      setMessage('There is no Stable build yet, so the launcher moved to Beta. '
        + 'Pick Stable under Channel to wait for one.');
    }
  } catch (error) {
    if (mine !== checks) return;
    offer = null;
    offerError = message(error);
  }
  await refresh();
}

async function start(name) {
  setMessage('');
  samples = [];
  const ended = jobsEnded;
  let started = false;
  try {
    await invoke('start_job', { job: name });
    started = true;
    // A job whose "job-done" came first has ended and is not shown as running; a report that
    // came first stays.
    if (jobsEnded === ended && job?.name !== name) job = { name, progress: null };
  } catch (error) {
    setMessage(message(error), true);
  }
  repair = repairAfterStart(repair, started, jobsEnded !== ended);
  await refresh();
}

async function play() {
  setMessage('');
  try {
    await invoke('launch_game');
  } catch (error) {
    setMessage(message(error), true);
  }
  await refresh();
  await refreshDisplay();
}

function onJob({ payload }) {
  const { job: name, ...progress } = payload;
  if (!job || job.name !== name) {
    job = { name, progress: null };
    samples = [];
  }
  if (job.progress && job.progress.phase !== progress.phase) samples = [];
  job.progress = progress;
  render();
}

async function onJobDone({ payload }) {
  jobsEnded += 1;
  job = null;
  samples = [];
  // The backend frees its job slot before it sends this, so the card leaves the busy state now
  // rather than when the next status answers.
  if (status) status = { ...status, busy: null };
  repair = repairOffer(payload, status);
  if (repair) {
    // The offer shows its own message for as long as it stands.
    setMessage('');
    await refresh();
  } else {
    const m = doneMessage(payload);
    setMessage(m.text, m.error);
    await recheck();
  }
}

async function onGame({ payload }) {
  if (payload.playing) {
    await refresh();
  } else {
    await recheck();
    await refreshDisplay();
  }
}

async function pickChannel(channel) {
  if (!status || channel === status.channel) return;
  try {
    await invoke('set_channel', { channel });
    setMessage('');
  } catch (error) {
    setMessage(message(error), true);
  }
  offer = null;
  await recheck();
}

async function changeDir() {
  if (!status) return;
  const picked = await shell.dialog.open({
    title: 'Install corbelwick in', defaultPath: status.installDir, directory: true, multiple: false,
  }).catch(() => null);
  if (!picked) return;
  try {
    await invoke('set_install_dir', { path: installPath(String(picked)) });
    setMessage('');
  } catch (error) {
    setMessage(message(error), true);
  }
  await recheck();
}

const UNINSTALL_QUESTION = 'Remove the game files from this computer? Saved settings, career and course packs are kept.';

async function uninstall() {
  let yes;
  if (shell.dialog?.ask) {
    yes = await shell.dialog.ask(UNINSTALL_QUESTION, {
      title: 'Uninstall corbelwick', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep',
    }).catch(() => false);
  } else {
    yes = window.confirm(UNINSTALL_QUESTION);
  }
  if (yes === true) await start('uninstall');
}

async function updateLauncher() {
  el.launcherUpdate.disabled = true;
  el.launcherUpdate.textContent = 'Updating the launcher';
  try {
    await invoke('launcher_update_install');
  } catch (error) {
    setMessage(message(error), true);
    el.launcherUpdate.disabled = false;
    render();
  }
}

// Display row.

function fillSelect(select, options) {
  select.replaceChildren(...options.map(([value, text]) => {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    return option;
  }));
}

function renderDisplay() {
  // Like the rest of the window, the row waits for the first status: a focus before it may fetch
  // the screens, but the page keeps its initial state until the backend has said what it holds.
  if (!status) return;
  const screen = displayScreen(display);
  el.displayRow.hidden = !screen;
  if (!screen) return;
  const current = display.current;
  const playing = Boolean(status.playing);

  fillSelect(el.screen, display.screens.map((s, i) => [String(i), s.primary ? `${s.name} (main)` : s.name]));
  el.screen.value = String(display.screens.indexOf(screen));
  setTitle(el.screen, `${screen.name}: ${sizeText(screen.size)}`);

  el.mode.value = current.mode;

  const sizes = displaySizes(screen, current.mode, current.size);
  fillSelect(el.resolution, sizes.map((s) => [`${s[0]}x${s[1]}`, sizeText(s)]));
  el.resolution.value = `${current.size[0]}x${current.size[1]}`;

  el.screen.disabled = playing || display.screens.length < 2;
  el.resolution.disabled = playing || sizes.length < 2;
  el.mode.disabled = playing;
  setTitle(el.resolution, current.mode === 'borderless'
    ? "Borderless always uses the screen's own size; the game's Render scale sets how many pixels it draws"
    : '');
  el.modeWarn.hidden = current.mode !== 'fullscreen';
  el.displayHint.textContent = displayHintText(display, playing);
}

async function refreshDisplay() {
  try {
    display = await invoke('display_status');
  } catch {
    display = null;
  }
  renderDisplay();
}

async function chooseDisplay(select, value) {
  const choice = displayChoice(display, select, value);
  if (!choice) return;
  try {
    await invoke('set_display', { choice });
  } catch (error) {
    setMessage(message(error), true);
    render();
  }
  // The row shows what the backend holds next, never the page's own guess.
  await refreshDisplay();
}

// Start-up.

listen('job', onJob).catch(() => {});
listen('job-done', onJobDone).catch(() => {});
listen('game', onGame).catch(() => {});
for (const b of channelButtons) b.addEventListener('click', () => pickChannel(b.dataset.channel));
el.changeDir.addEventListener('click', changeDir);
el.verify.addEventListener('click', () => start('verify'));
el.uninstall.addEventListener('click', uninstall);
el.launcherUpdate.addEventListener('click', updateLauncher);
for (const select of ['screen', 'mode', 'resolution']) {
  el[select].addEventListener('change', () => chooseDisplay(select, el[select].value));
}
window.addEventListener('focus', () => {
  if (!status?.playing) refreshDisplay();
});

await refresh();
if (status.busy && !job) job = { name: status.busy, progress: null };
render();
await refreshDisplay();
await recheck();
try {
  const update = await invoke('launcher_update_check');
  if (update) {
    el.launcherUpdate.textContent = `Restart to update the launcher to ${update.version}`;
    el.launcherUpdate.hidden = false;
  }
} catch {
  // Offline: the game's check has already said so.
}
