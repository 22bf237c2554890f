// Shared pieces of the page tests: a static server for the page folder, headless Chromium, and a stand-in for the
// shell's command-call function that records every call and answers from a per-test plan.

import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = process.env.VYR_UI_DIR ?? path.resolve(here, "../..");
export const outputDir = process.env.VYR_UI_OUTPUT ?? path.resolve(here, "../../../../build/test-output/ui");

// The global and function names that app.js reads; the C++ side keeps them in app/ui/include/vyr/assets/script_api.hpp.
export const scriptApi = await (async () => {
  const header = await readFile(path.join(uiDir, "include/vyr/assets/script_api.hpp"), "utf8");
  const constant = (name) => header.match(new RegExp(`${name} = "([^"]+)"`))[1];
  return { global: constant("kScriptApiGlobal"), invoke: constant("kScriptApiInvoke") };
})();

const pageFiles = {
  "/index.html": "text/html",
  "/app.js": "text/javascript",
  "/style.css": "text/css",
  "/favicon.svg": "image/svg+xml",
};

// The policy the shell sends with the page, less the parts that only the shell knows (its command channel's
// origin, the script hash): enough to show that the page needs no inline script or style of its own.
const policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";

export const relayPath = "/relay/";

// Serves the page folder on 127.0.0.1, plus a page at relayPath that stands for the relay's first page.
async function startServer() {
  const server = createServer(async (req, res) => {
    const { pathname } = new URL(req.url, "http://127.0.0.1");
    if (pathname === relayPath) {
      res.writeHead(200, { "content-type": "text/html" });
      res.end('<!doctype html><title>Relais</title><link rel="icon" href="data:,"><p>Interface du bastion</p>');
      return;
    }
    const type = pageFiles[pathname];
    if (!type) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(await readFile(path.join(uiDir, pathname.slice(1))));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

function launchBrowser() {
  // Playwright adds --headless, --no-sandbox, --no-first-run, --disable-background-networking,
  // --disable-component-update, --disable-sync and a fresh profile folder; these two it leaves out.
  return chromium.launch({
    executablePath: process.env.VYR_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--disable-gpu", "--disable-quic"],
  });
}

// Runs in the page before any of its scripts. `plan` holds, per command, the answers to give in call order:
// { answer: value } resolves, { reject: value } rejects, { hold: true } (or a missing entry) leaves the call
// pending until the test settles it through __standIn.settle(i, entry).
function installStandIn({ api, plan }) {
  const queues = Object.fromEntries(Object.entries(plan).map(([command, answers]) => [command, [...answers]]));
  const calls = [];
  const held = [];
  const settle = (call, entry) => {
    if ("reject" in entry) call.reject(entry.reject);
    else call.resolve(structuredClone(entry.answer));
  };
  window.__standIn = {
    calls,
    heldCount: () => held.length,
    settle: (i, entry) => settle(held[i], entry),
  };
  window[api.global] = {
    [api.invoke](command, args) {
      calls.push(args === undefined ? [command] : [command, structuredClone(args)]);
      return new Promise((resolve, reject) => {
        const entry = (queues[command] ?? []).shift();
        if (!entry || entry.hold) held.push({ resolve, reject });
        else settle({ resolve, reject }, entry);
      });
    },
  };
}

// One server and one browser for a test file: registers their start and stop, and returns `withPage`, which
// opens the page in a fresh context, runs `use` on it and closes the context whatever happens.
export function pageSession() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    origin: () => server.origin,
    withPage: async (options, use) => {
      const opened = await openPage(browser, server.origin, options);
      try {
        return await use(opened);
      } finally {
        await opened.context.close();
      }
    },
  };
}

// Opens the page in a fresh context. `saved` is saved_server's answer (undefined: never answered).
async function openPage(browser, origin, { saved, probe = [], connect = [], query = "", colorScheme = "dark",
                                                 viewport = { width: 1200, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  const plan = { saved_server: saved === undefined ? [] : [{ answer: saved }], probe_server: probe, connect_server: connect };
  await page.addInitScript(installStandIn, { api: scriptApi, plan });
  await page.goto(`${origin}/index.html${query}`);
  await settle(page);
  // The session history as the page found it (the context's blank page, then the page): nothing the page does
  // may add to it.
  const history = await page.evaluate(() => window.history.length);
  return { context, page, problems, history };
}

// Lets the page finish what a step started: the stand-in answers at once, so every promise chain that the step
// began has run by the time a later task of the page's event loop runs.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// What the test reads back: the views shown, the error line, the field, the focus and the calls made.
export function pageState(page) {
  return page.evaluate(() => {
    const error = document.getElementById("error");
    const field = document.querySelector("#view-address input");
    return {
      views: [...document.querySelectorAll(".view")].filter((v) => !v.hidden).map((v) => v.id.slice("view-".length)),
      error: error.hidden ? null : error.textContent,
      field: field.value,
      focused: document.activeElement === field,
      calls: window.__standIn.calls,
    };
  });
}

export const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);

// A fingerprint in the form the application produces: 32 upper-case byte pairs joined by ":".
export function fingerprint(first) {
  return Array.from({ length: 32 }, (_, i) => ((first + i * 7) & 0xff).toString(16).toUpperCase().padStart(2, "0")).join(":");
}

// The display form: lines of eight pairs.
export function displayed(fp) {
  const pairs = fp.split(":");
  const lines = [];
  for (let i = 0; i < pairs.length; i += 8) lines.push(pairs.slice(i, i + 8).join(":"));
  return lines.join("\n");
}
