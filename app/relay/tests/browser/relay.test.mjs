// The relay driven by headless Chromium: the test bastion's page, loaded through the relay, gets the session
// cookie under the window-side name, sends it back on its next requests, and talks over a WebSocket tunnelled
// through the relay.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

const program = process.env.VYR_TEST_BASTION;
const chromiumPath = process.env.VYR_CHROMIUM ?? "/usr/bin/chromium";

let bastion; // the vyr-test-bastion process: the bastion and a relay pinned to its certificate
let ready; // its JSON line: bastion_port, fingerprint, relay_url
let profile; // Chromium's user-data folder, fresh for this run
let context;
let page;
let first; // the answer to the first page load

// Started with --relay: the relay's URL is what Vyr's window would load.
async function startBastion() {
  assert.ok(program, "VYR_TEST_BASTION names the vyr-test-bastion program");
  const child = spawn(program, ["--relay"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, "line"),
    once(child, "exit").then(([code]) => {
      throw new Error(`vyr-test-bastion ended with ${code} before it was ready`);
    }),
  ]);
  return { child, ready: JSON.parse(line) };
}

// What the page reports once its script has run: the session the bastion saw, the Cookie header the bastion
// received, the WebSocket message and its echo.
async function pageReport() {
  await page.waitForFunction(() => document.body?.dataset.state);
  return page.evaluate(() => ({
    state: document.body.dataset.state,
    error: document.body.dataset.error ?? null,
    session: document.getElementById("session").textContent,
    cookie: document.getElementById("cookie").textContent,
    sent: document.getElementById("sent").textContent,
    echo: document.getElementById("echo").textContent,
    violations: window.__violations,
  }));
}

async function jarSessions() {
  return (await context.cookies(ready.relay_url)).filter((c) => c.name.includes("vyr_session"));
}

before(async () => {
  ({ child: bastion, ready } = await startBastion());
  profile = await mkdtemp(path.join(tmpdir(), "vyr-relay-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  // Any content-security-policy refusal in the page is a failure of its own.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  first = await page.goto(ready.relay_url);
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  if (bastion && bastion.exitCode === null) {
    bastion.stdin.end();
    await once(bastion, "exit");
  }
});

test("the page arrives through the relay, rewritten for a plain-HTTP loopback origin", async () => {
  assert.equal(first.status(), 200);
  const headers = await first.allHeaders();
  const relayOrigin = new URL(ready.relay_url).host;
  assert.equal(headers["content-security-policy"], `default-src 'self'; connect-src 'self' ws://${relayOrigin}`);
  assert.equal(headers["strict-transport-security"], undefined);
  assert.match(headers["set-cookie"], /^vyr_session=[0-9a-f]{32}; Path=\/; HttpOnly; SameSite=Lax$/);
});

test("the session cookie the bastion set is stored under vyr_session, without Secure", async () => {
  const sessions = await jarSessions();
  assert.equal(sessions.length, 1, `one session cookie in the jar: ${JSON.stringify(sessions)}`);
  const [cookie] = sessions;
  assert.equal(cookie.name, "vyr_session");
  assert.match(cookie.value, /^[0-9a-f]{32}$/);
  assert.equal(cookie.domain, "127.0.0.1");
  assert.equal(cookie.path, "/");
  assert.equal(cookie.secure, false);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Lax");
});

test("the page's next request carries the cookie back, and the bastion receives it as __Host-vyr_session", async () => {
  const [cookie] = await jarSessions();
  const report = await pageReport();
  assert.equal(report.error, null);
  assert.equal(report.session, cookie.value);
  assert.equal(report.cookie, `__Host-vyr_session=${cookie.value}`);
});

test("the page's WebSocket is tunnelled through the relay to the bastion's echo", async () => {
  const report = await pageReport();
  assert.equal(report.state, "done", report.error ?? "");
  assert.match(report.sent, /^bonjour [0-9a-z]+$/);
  assert.equal(report.echo, report.sent);
  assert.deepEqual(report.violations, []);
});

test("a reload keeps the session: the bastion sees its cookie and sets no new one", async () => {
  const [stored] = await jarSessions();
  const again = await page.reload();
  assert.equal(again.status(), 200);
  assert.equal(await again.headerValue("set-cookie"), null);
  const report = await pageReport();
  assert.equal(report.state, "done", report.error ?? "");
  assert.equal(report.session, stored.value);
  assert.equal(report.echo, report.sent);
  assert.deepEqual(await jarSessions(), [stored]);
});
