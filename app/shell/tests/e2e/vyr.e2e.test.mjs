// Vyr end to end: the real program in a virtual display, driven from the keyboard like a user, against the
// test bastion. Runs under xvfb-run (see the CMake test); screenshots go to VYR_E2E_OUTPUT.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const VYR = process.env.VYR_BINARY;
const BASTION = process.env.VYR_TEST_BASTION;
const OUTPUT = process.env.VYR_E2E_OUTPUT;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A view change has no outside sign to wait for; this leaves a slow machine ample time to show the next view.
const VIEW_CHANGE_MS = 2500;

async function waitFor(what, check, timeoutMs = 20000) {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function xdotool(...args) {
  // Without a window manager some focus requests answer an X error; the keys still reach the window.
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch (e) {
    return (e.stdout || '').trim();
  }
}

function screenshot(name) {
  execFileSync('import', ['-window', 'root', path.join(OUTPUT, `${name}.png`)]);
}

const key = (...keys) => { for (const k of keys) { xdotool('key', k); } };

let windowId = null;
// Clicks an empty corner of the page, so that the next Tab goes to the first control the page shows,
// wherever the focus was before the view changed.
function fromTheTop() {
  xdotool('mousemove', '--window', windowId, '8', '8', 'click', '1');
}
// Activates the n-th control, counting from the top of what the page shows.
function press(n = 1) {
  fromTheTop();
  for (let i = 0; i < n; i++) key('Tab');
  key('Return');
}

// The test bastion as a program: its JSON lines on stdout, its request log in a file.
class Bastion {
  constructor(dir) {
    this.log = path.join(dir, 'requests.jsonl');
    this.lines = [];
    this.proc = spawn(BASTION, ['--ignore-stdin', '--log', this.log], { stdio: ['ignore', 'pipe', 'inherit'] });
    let buffered = '';
    this.proc.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        this.lines.push(JSON.parse(buffered.slice(0, nl)));
        buffered = buffered.slice(nl + 1);
      }
    });
  }
  async ready() {
    const first = await waitFor('the bastion to listen', () => this.lines[0]);
    this.port = first.bastion_port;
    this.fingerprint = first.fingerprint;
  }
  // A new certificate for later handshakes; resolves with its fingerprint.
  async swapCertificate() {
    const count = this.lines.length;
    this.proc.kill('SIGUSR1');
    const line = await waitFor('the new certificate', () => this.lines[count]);
    this.fingerprint = line.fingerprint;
    return line.fingerprint;
  }
  requests() {
    if (!fs.existsSync(this.log)) return [];
    return fs.readFileSync(this.log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }
  stop() { this.proc.kill('SIGTERM'); }
}

const header = (request, name) =>
  request.headers.filter(([n]) => n.toLowerCase() === name).map(([, v]) => v);

function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function descendants(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) children.push(Number(entry), ...descendants(Number(entry)));
    } catch { /* gone meanwhile */ }
  }
  return children;
}

const commandLine = (pid) => {
  try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]; } catch { return ''; }
};

// The web engine's processes below Vyr, as the system runs them.
const webProcesses = (pid) => descendants(pid).filter((p) => path.basename(commandLine(p)) === 'WebKitWebProcess');
const parentOf = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
};
// The namespaces the sandbox gives a web process of its own: its processes, its network, its host name.
const SANDBOX_NAMESPACES = ['pid', 'net', 'uts'];
const namespaceOf = (pid, kind) => fs.readlinkSync(`/proc/${pid}/ns/${kind}`);
const WITHOUT_SANDBOX = 'the web engine runs without its sandbox: ';

// The environment of a start with the user's folders in a fresh home of the test's.
const homeEnvironment = (home) => ({
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  XDG_STATE_HOME: path.join(home, 'state'),
});

test('a user connects to a bastion, comes back to the settings, accepts a changed certificate and downloads', async (t) => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr-e2e-'));
  const env = homeEnvironment(home);
  const dataDir = path.join(home, 'data', 'com.morvenhale.vyr');
  const serverJson = path.join(dataDir, 'server.json');
  const readRecord = () => (fs.existsSync(serverJson) ? JSON.parse(fs.readFileSync(serverJson, 'utf8')) : null);

  const bastion = new Bastion(home);
  t.after(() => bastion.stop());
  await bastion.ready();
  const firstFingerprint = bastion.fingerprint;

  let vyr;
  let vyrErrors = '';
  const startVyr = async () => {
    const started = Date.now();
    vyrErrors = '';
    // With the low soft descriptor limit that a desktop session may give; Vyr raises it to the hard one.
    vyr = spawn('/bin/sh', ['-c', 'ulimit -S -n 256 && exec "$0"', VYR], { env, stdio: ['ignore', 'inherit', 'pipe'] });
    vyr.stderr.on('data', (chunk) => { vyrErrors += chunk; process.stderr.write(chunk); });
    windowId = await waitFor('the window', () => xdotool('search', '--onlyvisible', '--name', '^Vyr$').split('\n')[0]);
    xdotool('windowfocus', windowId);
    // The local page's first call reads the saved server, which creates the data folder.
    await waitFor('the local page', () => fs.existsSync(dataDir));
    return Date.now() - started;
  };
  const stopVyr = async () => {
    const exited = new Promise((r) => vyr.once('exit', r));
    vyr.kill('SIGTERM');
    await exited;
  };
  t.after(() => vyr && vyr.exitCode === null && vyr.kill('SIGKILL'));

  // 1. First start: the address view.
  const toLocalPage = await startVyr();
  const [, softLimit, hardLimit] = /Max open files\s+(\S+)\s+(\S+)/.exec(fs.readFileSync(`/proc/${vyr.pid}/limits`, 'utf8'));
  assert.equal(softLimit, hardLimit, 'the soft descriptor limit raised to the hard one');
  await sleep(1000);
  screenshot('1-address');

  // 2. The address, then the fingerprint to compare.
  xdotool('type', '--delay', '15', `127.0.0.1:${bastion.port}`);
  key('Return');
  await sleep(VIEW_CHANGE_MS);
  screenshot('2-verify');

  // 3. Trust it: the bastion's page through the relay.
  press();
  const record = await waitFor('server.json', readRecord);
  assert.equal(record.address, `https://127.0.0.1:${bastion.port}`);
  assert.equal(record.fingerprint, firstFingerprint);
  const relayAuthority = `127.0.0.1:${record.port}`;
  const socketRequest = await waitFor('the page and its web socket through the relay',
    () => bastion.requests().find((r) => r.target === '/ws'));
  assert.deepEqual(header(socketRequest, 'host'), [`127.0.0.1:${bastion.port}`]);
  assert.deepEqual(header(socketRequest, 'origin'), [`https://127.0.0.1:${bastion.port}`]);
  assert.match(header(socketRequest, 'cookie')[0] ?? '', /^__Host-vyr_session=[0-9a-f]+$/);
  assert.ok(!bastion.requests().some((r) => header(r, 'referer').length), 'no referer reaches the bastion');
  await sleep(1000);
  screenshot('3-bastion-page');
  // The bastion's pages run in the engine's sandbox: each web process under bubblewrap, in namespaces of its own.
  // Where the sandbox cannot run, Vyr says so once, its web processes run beside it, and the check shows as
  // skipped (CI, which must run it, fails on that skip).
  const web = webProcesses(vyr.pid);
  assert.ok(web.length > 0, 'a web process runs the bastion\'s page');
  const saidWithout = vyrErrors.split(WITHOUT_SANDBOX).length - 1;
  const sandboxed = saidWithout === 0;
  if (sandboxed) {
    for (const pid of web) {
      assert.equal(commandLine(parentOf(pid)), '/usr/bin/bwrap', `the web process ${pid} runs under bubblewrap`);
      for (const kind of SANDBOX_NAMESPACES)
        assert.notEqual(namespaceOf(pid, kind), namespaceOf(vyr.pid, kind), `the web process ${pid}'s ${kind} namespace`);
    }
  } else {
    assert.equal(saidWithout, 1, vyrErrors);
    for (const pid of web) {
      assert.notEqual(commandLine(parentOf(pid)), '/usr/bin/bwrap');
      for (const kind of SANDBOX_NAMESPACES) assert.equal(namespaceOf(pid, kind), namespaceOf(vyr.pid, kind));
    }
    t.skip('the web engine runs without its sandbox here');
  }
  const rssKiB = residentKiB(vyr.pid);
  const webKiB = descendants(vyr.pid).reduce((sum, pid) => { try { return sum + residentKiB(pid); } catch { return sum; } }, 0);

  // 4. A new start connects at once. It asks for the same local port, which another program may hold by now
  // (it is one the system chose): the record names the port the relay got.
  await stopVyr();
  const before = bastion.requests().length;
  await startVyr();
  await waitFor('the bastion page again', () => bastion.requests().slice(before).some((r) => r.target === '/'));
  assert.equal(readRecord().address, record.address);
  await sleep(1000);
  screenshot('4-restarted');

  // 5. The certificate changes; the next page is the relay's error page, whose "Réglages" leads to the saved view.
  const secondFingerprint = await bastion.swapCertificate();
  press();  // "Nouvelle session" on the bastion's page
  await sleep(VIEW_CHANGE_MS);
  screenshot('5-error-page');
  press();  // "Réglages"
  await sleep(VIEW_CHANGE_MS);
  screenshot('6-saved');

  // 6. "Se connecter": the changed view shows both fingerprints; accepting the new one brings the bastion back.
  press();  // "Se connecter"
  await sleep(VIEW_CHANGE_MS);
  screenshot('7-changed');
  const beforeAccept = bastion.requests().length;
  press();  // "J'ai vérifié, accepter la nouvelle empreinte"

  await waitFor('the bastion page after accepting', () => bastion.requests().slice(beforeAccept).some((r) => r.target === '/'));
  assert.equal(readRecord().fingerprint, secondFingerprint);
  await sleep(1000);
  screenshot('8-accepted');

  // 7. A download from the bastion: the file lands in the download folder and the notice shows.
  press(3);  // "Télécharger un fichier"
  const saved = await waitFor('the downloaded file', () => {
    const found = execFileSync('find', [home, '-name', 'vyr-essai*', '-type', 'f'], { encoding: 'utf8' }).trim();
    return found || null;
  });
  await sleep(500);
  screenshot('9-download-notice');

  await stopVyr();
  const report = { toLocalPageMs: toLocalPage, vyrRssKiB: rssKiB, webProcessesRssKiB: webKiB, relayAuthority, saved,
    sandboxed };
  fs.writeFileSync(path.join(OUTPUT, 'figures.json'), JSON.stringify(report, null, 2));
  console.log(JSON.stringify(report));
});

// Starts in user folders that the engine cannot use end at once, with one line on standard error and the failure
// status, instead of the engine's crash once the window is up; a relative folder is ignored, as the XDG rule says,
// and Vyr runs. Each start has the folders of a fresh home, with the row's variables in place of them (undefined:
// not set).
test('a start in user folders that cannot be used ends with one line; a relative one is ignored', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vyr-e2e-start-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const file = path.join(home, 'afile');
  fs.writeFileSync(file, 'not a folder\n');
  const loop = path.join(home, 'loop');
  fs.symlinkSync('loop', loop);
  const tooLong = path.join(home, 'x'.repeat(300));
  const stop = (folder, where, error) =>
    `erreur au démarrage de l'application Vyr: le dossier ${folder} ${where} est inutilisable : ${error}\n`;
  const NOT_A_FOLDER = 'Not a directory (os error 20)';
  const rows = [
    { what: 'a data home that is a file', env: { XDG_DATA_HOME: file },
      errors: stop('des données', file, NOT_A_FOLDER) },
    { what: 'a data home under a file', env: { XDG_DATA_HOME: path.join(file, 'data') },
      errors: stop('des données', path.join(file, 'data'), NOT_A_FOLDER) },
    { what: 'a data home that is a link to itself', env: { XDG_DATA_HOME: loop },
      errors: stop('des données', loop, 'Too many levels of symbolic links (os error 40)') },
    { what: 'a data home whose name is too long', env: { XDG_DATA_HOME: tooLong },
      errors: stop('des données', tooLong, 'File name too long (os error 36)') },
    { what: 'a home that is a file, without a data home', env: { HOME: file, XDG_DATA_HOME: undefined },
      errors: stop('des données', path.join(file, '.local/share'), NOT_A_FOLDER) },
    { what: 'a configuration home that is a file', env: { XDG_CONFIG_HOME: file },
      errors: stop('de configuration', file, NOT_A_FOLDER) },
    { what: 'a cache home that is a file', env: { XDG_CACHE_HOME: file },
      errors: stop('du cache', file, NOT_A_FOLDER) },
    { what: 'a state home that is a file', env: { XDG_STATE_HOME: file },
      errors: stop("d'état", file, NOT_A_FOLDER) },
    // The same file, named relative to the working folder: ignored, so the folders under the home are used.
    { what: 'relative homes', runs: true,
      env: { XDG_DATA_HOME: 'afile', XDG_CONFIG_HOME: 'afile', XDG_CACHE_HOME: 'afile', XDG_STATE_HOME: 'afile' } },
  ];
  for (const row of rows) {
    const env = { ...homeEnvironment(home), ...row.env };
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
    const vyr = spawn(VYR, [], { env, cwd: home, stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    vyr.stderr.on('data', (chunk) => { errors += chunk; });
    let ended = null;
    const exited = new Promise((r) => vyr.once('exit', (code, signal) => r(ended = { code, signal })));
    const closed = new Promise((r) => vyr.once('close', r));  // all it wrote has been read
    if (row.runs) {
      // The local page's first call makes the data folder: its web process has started.
      const dataDir = path.join(home, '.local/share/com.morvenhale.vyr');
      await waitFor(`the local page (${row.what})`, () => {
        if (ended) assert.fail(`Vyr ended (${row.what}) with ${JSON.stringify(ended)}: ${errors}`);
        return fs.existsSync(dataDir);
      });
      vyr.kill('SIGTERM');
      await exited;
      assert.doesNotMatch(errors, /erreur au démarrage/, row.what);
      continue;
    }
    // Ends at once; the limit only bounds the wait where it would not.
    const limit = setTimeout(() => vyr.kill('SIGKILL'), 20000);
    await closed;
    clearTimeout(limit);
    assert.deepEqual({ ...ended, errors }, { code: 1, signal: null, errors: row.errors }, row.what);
  }
});
