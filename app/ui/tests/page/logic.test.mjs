// The page logic in headless Chromium, with a stand-in for the shell's command channel.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  displayed, fingerprint, pageSession, pageState, relayPath, settle, text,
} from "./harness.mjs";

const session = pageSession();

const FP_SAVED = fingerprint(0x0a);
const FP_PROBED = fingerprint(0x51);
const FP_NEW = fingerprint(0xc3);
const SAVED = { address: "https://bastion.lan:8443", fingerprint: FP_SAVED, port: 47123 };
const PROBED = { address: "https://10.1.2.3:8443", fingerprint: FP_PROBED };

const savedCall = ["saved_server"];
const probeCall = (address) => ["probe_server", { address }];
const connectCall = (address, fp) => ["connect_server", { address, fingerprint: fp }];

const answer = (value) => ({ answer: value });
const hold = { hold: true };
const certChanged = answer({ status: "cert_changed", fingerprint: FP_NEW });

// Steps: ["type", text] fills the address field, ["submit"] presses Enter in it, ["click", action] clicks the
// shown button with that data-action. Expectations: the one view shown, the error line (null: hidden), the
// calls after saved_server, and optionally the field, the focus and the texts of elements by selector.
const cases = [
  // Start-up.
  { name: "no saved server: address view, field focused", saved: null,
    expect: { view: "address", error: null, calls: [], field: "", focused: true } },
  { name: "saved server: connects at once with the saved pair", saved: SAVED, connect: [hold],
    expect: { view: "busy", error: null, calls: [connectCall(SAVED.address, FP_SAVED)],
              texts: { "#busy-text": "Connexion à https://bastion.lan:8443…" } } },
  { name: "saved server, ?settings=1: saved view, no connection", saved: SAVED, query: "?settings=1",
    expect: { view: "saved", error: null, calls: [],
              texts: { "#saved-address": SAVED.address, "#saved-fp": displayed(FP_SAVED) } } },
  { name: "saved server, ?settings without a value", saved: SAVED, query: "?settings",
    expect: { view: "saved", error: null, calls: [] } },
  { name: "saved server, settings=0 among other parameters", saved: SAVED, query: "?lang=fr&settings=0",
    expect: { view: "saved", error: null, calls: [] } },
  { name: "saved server, a parameter that is not settings: connects", saved: SAVED, query: "?setting=1",
    connect: [hold], expect: { view: "busy", error: null, calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "no saved server, ?settings=1: address view", saved: null, query: "?settings=1",
    expect: { view: "address", error: null, calls: [], focused: true } },

  // The address form.
  { name: "probe answered: verify view with the normalised address", saved: null, probe: [answer(PROBED)],
    steps: [["type", "10.1.2.3"], ["submit"]],
    expect: { view: "verify", error: null, calls: [probeCall("10.1.2.3")],
              texts: { "#verify-server": PROBED.address, "#verify-fp": displayed(FP_PROBED) } } },
  { name: "probe rejected: address view keeps the text, error shown", saved: null,
    probe: [{ reject: "adresse invalide" }], steps: [["type", "bastion lan"], ["submit"]],
    expect: { view: "address", error: "adresse invalide", calls: [probeCall("bastion lan")], field: "bastion lan" } },
  { name: "a new submission clears the error line", saved: null,
    probe: [{ reject: "adresse vide" }, hold], steps: [["type", "x"], ["submit"], ["submit"]],
    expect: { view: "address", error: null, calls: [probeCall("x"), probeCall("x")] } },

  // The verify view.
  { name: "trust: busy, connects with the probed pair", saved: null, probe: [answer(PROBED)], connect: [hold],
    steps: [["type", "10.1.2.3"], ["submit"], ["click", "trust"]],
    expect: { view: "busy", error: null, calls: [probeCall("10.1.2.3"), connectCall(PROBED.address, FP_PROBED)],
              texts: { "#busy-text": "Connexion à https://10.1.2.3:8443…" } } },
  { name: "Annuler without a saved server: the typed text stays", saved: null, probe: [answer(PROBED)],
    steps: [["type", "10.1.2.3"], ["submit"], ["click", "change"]],
    expect: { view: "address", error: null, calls: [probeCall("10.1.2.3")], field: "10.1.2.3", focused: true } },
  { name: "Annuler with a saved server: the saved address replaces the typed text", saved: SAVED,
    query: "?settings=1", probe: [answer(PROBED)],
    steps: [["click", "change"], ["type", "10.1.2.3"], ["submit"], ["click", "change"]],
    expect: { view: "address", error: null, calls: [probeCall("10.1.2.3")], field: "bastion.lan:8443" } },

  // The saved view.
  { name: "Se connecter: busy, connects with the saved pair", saved: SAVED, query: "?settings=1", connect: [hold],
    steps: [["click", "connect"]],
    expect: { view: "busy", error: null, calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "Changer de serveur: field holds the saved address less https://", saved: SAVED, query: "?settings=1",
    steps: [["click", "change"]],
    expect: { view: "address", error: null, calls: [], field: "bastion.lan:8443", focused: true } },
  { name: "Changer de serveur, IPv6 address", query: "?settings=1",
    saved: { ...SAVED, address: "https://[2001:db8::7]:8443" }, steps: [["click", "change"]],
    expect: { view: "address", error: null, calls: [], field: "[2001:db8::7]:8443" } },
  { name: "Changer de serveur, address on port 443", query: "?settings=1",
    saved: { ...SAVED, address: "https://bastion.lan" }, steps: [["click", "change"]],
    expect: { view: "address", error: null, calls: [], field: "bastion.lan" } },

  // The connection step.
  { name: "cert_changed: changed view, old is the saved fingerprint", saved: SAVED, connect: [certChanged],
    expect: { view: "changed", error: null, calls: [connectCall(SAVED.address, FP_SAVED)],
              texts: { "#changed-old": displayed(FP_SAVED), "#changed-new": displayed(FP_NEW) } } },
  { name: "cert_changed after trust: old is the fingerprint just trusted", saved: SAVED, query: "?settings=1",
    probe: [answer(PROBED)], connect: [certChanged],
    steps: [["click", "change"], ["type", "10.1.2.3"], ["submit"], ["click", "trust"]],
    expect: { view: "changed", error: null,
              calls: [probeCall("10.1.2.3"), connectCall(PROBED.address, FP_PROBED)],
              texts: { "#changed-old": displayed(FP_PROBED), "#changed-new": displayed(FP_NEW) } } },
  { name: "accept-new: connects with the address being connected and the new fingerprint", saved: SAVED,
    connect: [certChanged, hold], steps: [["click", "accept-new"]],
    expect: { view: "busy", error: null,
              calls: [connectCall(SAVED.address, FP_SAVED), connectCall(SAVED.address, FP_NEW)] } },
  { name: "changed view, Annuler with a saved server: saved view", saved: SAVED, connect: [certChanged],
    steps: [["click", "settings"]],
    expect: { view: "saved", error: null, calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "changed view, Annuler without a saved server: address view", saved: null, probe: [answer(PROBED)],
    connect: [certChanged], steps: [["type", "10.1.2.3"], ["submit"], ["click", "trust"], ["click", "settings"]],
    expect: { view: "address", error: null, field: "10.1.2.3",
              calls: [probeCall("10.1.2.3"), connectCall(PROBED.address, FP_PROBED)] } },
  { name: "status error: saved view, message shown", saved: SAVED,
    connect: [answer({ status: "error", message: "Serveur injoignable : délai dépassé" })],
    expect: { view: "saved", error: "Serveur injoignable : délai dépassé",
              calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "status error without a message: saved view, error line hidden", saved: SAVED,
    connect: [answer({ status: "error" })],
    expect: { view: "saved", error: null, calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "an unknown status counts as a failure", saved: SAVED,
    connect: [answer({ status: "pending", message: "état inattendu" })],
    expect: { view: "saved", error: "état inattendu", calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "rejection with a saved server: saved view, text shown", saved: SAVED,
    connect: [{ reject: "Address already in use (os error 98)" }],
    expect: { view: "saved", error: "Address already in use (os error 98)",
              calls: [connectCall(SAVED.address, FP_SAVED)] } },
  { name: "rejection without a saved server: address view, text shown", saved: null, probe: [answer(PROBED)],
    connect: [{ reject: "adresse invalide" }], steps: [["type", "10.1.2.3"], ["submit"], ["click", "trust"]],
    expect: { view: "address", error: "adresse invalide", focused: true,
              calls: [probeCall("10.1.2.3"), connectCall(PROBED.address, FP_PROBED)] } },
  { name: "failed connection to a server just probed: back to the saved server read at start-up", saved: SAVED,
    query: "?settings=1", probe: [answer(PROBED)], connect: [answer({ status: "error", message: "échec" })],
    steps: [["click", "change"], ["type", "10.1.2.3"], ["submit"], ["click", "trust"]],
    expect: { view: "saved", error: "échec",
              calls: [probeCall("10.1.2.3"), connectCall(PROBED.address, FP_PROBED)],
              texts: { "#saved-address": SAVED.address, "#saved-fp": displayed(FP_SAVED) } } },
  { name: "Changer de serveur clears the error line", saved: SAVED,
    connect: [answer({ status: "error", message: "échec" })], steps: [["click", "change"]],
    expect: { view: "address", error: null, calls: [connectCall(SAVED.address, FP_SAVED)] } },
];

async function runStep(page, [kind, value]) {
  if (kind === "type") await page.fill("#view-address input", value);
  else if (kind === "submit") await page.press("#view-address input", "Enter");
  else if (kind === "click") await page.click(`.view:not([hidden]) [data-action="${value}"]`);
  else throw new Error(`unknown step ${kind}`);
  await settle(page);
}

describe("view table", () => {
  for (const c of cases) {
    test(c.name, async () => {
      await session.withPage(c, async ({ page, problems }) => {
        for (const step of c.steps ?? []) await runStep(page, step);
        const state = await pageState(page);
        const e = c.expect;
        assert.deepEqual(state.views, [e.view]);
        assert.equal(state.error, e.error);
        assert.deepEqual(state.calls, [savedCall, ...e.calls]);
        if ("field" in e) assert.equal(state.field, e.field);
        if ("focused" in e) assert.equal(state.focused, e.focused);
        for (const [selector, expected] of Object.entries(e.texts ?? {}))
          assert.equal(await text(page, selector), expected, selector);
        assert.deepEqual(problems, []);
      });
    });
  }
});

test("ready: the relay's page replaces the local page, leaving no history entry", async () => {
  const url = `${session.origin()}${relayPath}`;
  // Through "Se connecter" rather than at start-up: a navigation made before the page has finished loading
  // replaces the history entry whatever the script asks, which would hide the difference.
  await session.withPage({
    saved: SAVED, query: "?settings=1", connect: [answer({ status: "ready", url })],
  }, async ({ page, problems, history }) => {
    await page.click('[data-action="connect"]');
    await page.waitForURL(url);
    assert.equal(await page.title(), "Relais");
    assert.equal(await page.evaluate(() => window.history.length), history);
    assert.deepEqual(problems, []);
  });
});

test("nothing shows until start-up has its answer", async () => {
  await session.withPage({}, async ({ page }) => {
    const shown = await page.evaluate(() =>
      ["error", "view-address", "view-verify", "view-changed", "view-saved", "view-busy"]
        .filter((id) => getComputedStyle(document.getElementById(id)).display !== "none"));
    assert.deepEqual(shown, []);
    assert.equal(await page.locator(".brand").isVisible(), true);
    assert.deepEqual((await pageState(page)).calls, [savedCall]);
  });
});

test("fingerprint display: lines of eight pairs, shown as preformatted text", async () => {
  const fp = "AB:CD:EF:01:23:45:67:89:10:32:54:76:98:BA:DC:FE:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  const cases = [
    [fp, "AB:CD:EF:01:23:45:67:89\n10:32:54:76:98:BA:DC:FE\n00:11:22:33:44:55:66:77\n88:99:AA:BB:CC:DD:EE:FF"],
    ["01:02:03:04:05:06:07:08:09", "01:02:03:04:05:06:07:08\n09"],
    ["01:02:03:04:05:06:07:08", "01:02:03:04:05:06:07:08"],
    ["ABCDEF0123", "ABCDEF0123"],
  ];
  // A narrow window: the fingerprint must still not wrap.
  await session.withPage({
    saved: null, probe: cases.map(([shown]) => answer({ address: PROBED.address, fingerprint: shown })),
    viewport: { width: 380, height: 700 },
  }, async ({ page, problems }) => {
    for (const [fingerprint, expected] of cases) {
      await runStep(page, ["type", "10.1.2.3"]);
      await runStep(page, ["submit"]);
      const shown = await page.locator("#verify-fp").evaluate((el) => ({
        text: el.textContent,
        whiteSpace: el.style.whiteSpace,
        lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
      }));
      assert.deepEqual(shown, { text: expected, whiteSpace: "pre", lines: expected.split("\n").length }, fingerprint);
      await runStep(page, ["click", "change"]);
    }
    const lines = (await text(page, "#verify-fp")).split("\n");
    assert.ok(lines.every((line) => !line.startsWith(":") && !line.endsWith(":")));
    assert.deepEqual(problems, []);
  });
});

test("Enter while a probe runs starts no second probe", async () => {
  await session.withPage({ saved: null, probe: [hold] }, async ({ page, problems }) => {
    await runStep(page, ["type", "10.1.2.3"]);
    await runStep(page, ["submit"]);
    const button = page.locator("#view-address button");
    assert.equal(await button.isDisabled(), true);
    const look = await button.evaluate((el) => {
      const style = getComputedStyle(el);
      return { opacity: style.opacity, cursor: style.cursor };
    });
    assert.deepEqual(look, { opacity: "0.6", cursor: "progress" });
    await runStep(page, ["submit"]);
    await runStep(page, ["submit"]);
    let state = await pageState(page);
    assert.deepEqual(state.calls, [savedCall, probeCall("10.1.2.3")]);
    assert.deepEqual(state.views, ["address"], "a probe shows no busy view");

    await page.evaluate(() => window.__standIn.settle(0, { answer: { address: "https://10.1.2.3:8443", fingerprint: "AA:BB" } }));
    await settle(page);
    state = await pageState(page);
    assert.deepEqual(state.views, ["verify"]);
    assert.equal(await button.isDisabled(), false);
    assert.deepEqual(problems, []);
  });
});

describe("the probe receives the field's text as typed", () => {
  const cases = [
    { typed: "  bastion.lan:8443  ", sent: "  bastion.lan:8443  " },
    { typed: "https://10.1.2.3 ", sent: "https://10.1.2.3 " },
    { typed: "   ", sent: "   " }, // blanks pass `required`; trimming is the command's
    { typed: "", sent: null },     // an empty field is refused by the browser before any script runs
  ];
  for (const { typed, sent } of cases) {
    test(JSON.stringify(typed), async () => {
      await session.withPage({
        saved: null, probe: [{ reject: "adresse vide" }],
      }, async ({ page, problems }) => {
        await runStep(page, ["type", typed]);
        await runStep(page, ["submit"]);
        const state = await pageState(page);
        assert.deepEqual(state.calls, sent === null ? [savedCall] : [savedCall, probeCall(sent)]);
        assert.deepEqual(state.views, ["address"]);
        assert.equal(state.field, typed);
        assert.deepEqual(problems, []);
      });
    });
  }
});

test("the page keeps nothing in the browser", async () => {
  await session.withPage({
    saved: SAVED, query: "?settings=1", probe: [answer(PROBED)], connect: [certChanged],
  }, async ({ page, history }) => {
    for (const step of [["click", "change"], ["type", "10.1.2.3"], ["submit"], ["click", "trust"]])
      await runStep(page, step);
    const kept = await page.evaluate(() => ({
      local: localStorage.length, session: sessionStorage.length, cookie: document.cookie, history: window.history.length,
    }));
    assert.deepEqual(kept, { local: 0, session: 0, cookie: "", history });
  });
});
