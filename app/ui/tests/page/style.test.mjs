// The page's markup and style sheet as Chromium renders them, in both colour schemes, and a screenshot of every
// view for a person to look at.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";

import { fingerprint, outputDir, pageSession, settle } from "./harness.mjs";

const session = pageSession();

const tokens = {
  dark: {
    "--bg": "#0e1116", "--surface": "#161b22", "--surface-2": "#1c222b", "--border": "#2a313c",
    "--text": "#e6e9ef", "--muted": "#8b95a5", "--accent": "#5fb3a1", "--accent-ink": "#0b1714",
    "--danger": "#ff7b72", "--warn": "#e3b341",
  },
  light: {
    "--bg": "#f3f4f6", "--surface": "#fff", "--surface-2": "#f7f8fa", "--border": "#d8dce3",
    "--text": "#1b1f24", "--muted": "#5b6472", "--accent": "#23786a", "--accent-ink": "#fff",
    "--danger": "#c62828", "--warn": "#9a6700",
  },
};

// "#5fb3a1" or "#fff" as the computed form "rgb(95, 179, 161)".
function rgb(hex) {
  const digits = hex.length === 4 ? [...hex.slice(1)].map((d) => d + d) : hex.slice(1).match(/../g);
  return `rgb(${digits.map((d) => parseInt(d, 16)).join(", ")})`;
}

const transparent = "rgba(0, 0, 0, 0)";

// Which computed property of which element carries which token (null: a fixed value given instead).
const uses = [
  ["body", "background-color", "--bg"],
  ["body", "color", "--text"],
  [".card", "background-color", "--surface"],
  [".card", "border-top-color", "--border"],
  [".mark", "background-color", "--accent"],
  [".mark", "color", "--accent-ink"],
  [".mark-svg g", "stroke", "--accent-ink"],
  [".tagline", "color", "--muted"],
  ["label", "color", "--muted"],
  ["#view-address input", "color", "--text"],
  ["#view-address input", "background-color", "--bg"],
  ["#view-address input", "border-top-color", "--border"],
  [".hint", "color", "--muted"],
  ['[data-action="trust"]', "background-color", "--accent"],
  ['[data-action="trust"]', "color", "--accent-ink"],
  ["button.ghost", "background-color", null, transparent],
  ["button.ghost", "color", "--text"],
  ["button.ghost", "border-top-color", "--border"],
  ["button.danger", "background-color", null, transparent],
  ["button.danger", "color", "--danger"],
  ["button.danger", "border-top-color", "--danger"],
  [".error", "color", "--danger"],
  [".error", "border-top-color", "--danger"],
  [".warn", "color", "--warn"],
  [".cmd", "background-color", "--bg"],
  [".cmd", "border-top-color", "--border"],
  [".fp-box", "background-color", "--surface-2"],
  [".fp-box", "border-top-color", "--border"],
  [".fp-label", "color", "--muted"],
  ["#verify-fp", "color", "--accent"],
  ["#changed-new", "color", "--accent"],
  ["#changed-old", "color", "--muted"],
  [".busy", "color", "--muted"],
  [".spinner", "border-right-color", "--border"],
  [".spinner", "border-top-color", "--accent"],
];

for (const scheme of ["dark", "light"]) {
  test(`${scheme} scheme: token values and the elements that use them`, async () => {
    await session.withPage({ colorScheme: scheme }, async ({ page }) => {
      const root = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return { colorScheme: style.colorScheme, ...Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()])) };
      }, Object.keys(tokens[scheme]));
      assert.deepEqual(root, { colorScheme: scheme, ...tokens[scheme] });

      // Every element is read while hidden: colours are computed all the same.
      const actual = await page.evaluate((uses) => uses.map(([selector, property]) =>
        getComputedStyle(document.querySelector(selector)).getPropertyValue(property)), uses);
      const expected = uses.map(([, , token, fixed]) => (token ? rgb(tokens[scheme][token]) : fixed));
      const rows = (values) => uses.map(([selector, property], i) => `${selector} ${property}: ${values[i]}`);
      assert.deepEqual(rows(actual), rows(expected));
    });
  });
}

test("fonts, the fingerprint text and the spinner", async () => {
  await session.withPage({}, async ({ page }) => {
    const read = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        bodyFont: style("body").fontFamily,
        codeFont: style(".cmd").fontFamily,
        fp: [style("#verify-fp").fontSize, style("#verify-fp").lineHeight, style("#verify-fp").textDecorationLine],
        old: style("#changed-old").textDecorationLine,
        spinner: [style(".spinner").animationName, style(".spinner").animationDuration,
                  style(".spinner").animationTimingFunction, style(".spinner").animationIterationCount],
      };
    });
    assert.deepEqual(read, {
      bodyFont: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
      codeFont: 'ui-monospace, "JetBrains Mono", "Cascadia Code", Menlo, Consolas, monospace',
      fp: ["13px", "20.8px", "none"],
      old: "line-through",
      spinner: ["spin", "0.8s", "linear", "infinite"],
    });
  });
});

test("hidden wins over the views' flex display and the error line's own", async () => {
  await session.withPage({
    saved: null, probe: [{ reject: "adresse invalide" }],
  }, async ({ page }) => {
    const displays = () => page.evaluate(() =>
      ["error", "view-address", "view-verify", "view-changed", "view-saved", "view-busy"]
        .map((id) => `${id}: ${getComputedStyle(document.getElementById(id)).display}`));
    assert.deepEqual(await displays(), [
      "error: none", "view-address: flex", "view-verify: none", "view-changed: none", "view-saved: none",
      "view-busy: none",
    ]);
    await page.fill("#view-address input", "x");
    await page.press("#view-address input", "Enter");
    await settle(page);
    assert.equal((await displays())[0], "error: block");
  });
});

test("the focused address field: accent outline 1 px off, border transparent", async () => {
  for (const scheme of ["dark", "light"]) {
    await session.withPage({ saved: null, colorScheme: scheme }, async ({ page }) => {
      const focused = await page.locator("#view-address input").evaluate((el) => {
        const style = getComputedStyle(el);
        return {
          active: document.activeElement === el,
          outline: [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset],
          border: style.borderTopColor,
        };
      });
      assert.deepEqual(focused, {
        active: true, outline: ["solid", "2px", rgb(tokens[scheme]["--accent"]), "1px"], border: transparent,
      }, scheme);
    });
  }
});

describe("the card fills the window up to 460 px", () => {
  for (const [width, cardWidth] of [[1200, 460], [492, 460], [400, 368], [320, 288]]) {
    test(`window ${width} px wide`, async () => {
      await session.withPage({ saved: null, viewport: { width, height: 700 } }, async ({ page }) => {
        const box = await page.locator(".card").boundingBox();
        assert.equal(box.width, cardWidth);
        assert.equal(box.x, (width - cardWidth) / 2);
      });
    });
  }
});

test("the icon keeps its own colours in both schemes", async () => {
  for (const scheme of ["dark", "light"]) {
    await session.withPage({ colorScheme: scheme }, async ({ page }) => {
      // Drawn at 64 × 64, its own size: the tile's colour at the top, the stroke's on the vertical bar.
      const pixels = await page.evaluate(async () => {
        const img = new Image(64, 64);
        img.src = "favicon.svg";
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 64;
        const ctx = canvas.getContext("2d");
        ctx.drawImage(img, 0, 0, 64, 64);
        const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data];
        return { tile: at(32, 4), stroke: at(32, 45), corner: at(0, 0) };
      });
      // Drawing through a canvas may move a channel by one.
      const near = (actual, hex) => rgb(hex).match(/\d+/g).every((c, i) => Math.abs(actual[i] - c) <= 1);
      assert.ok(near(pixels.tile, "#5fb3a1") && pixels.tile[3] === 255, `${scheme}: tile ${pixels.tile}`);
      assert.ok(near(pixels.stroke, "#0e1116") && pixels.stroke[3] === 255, `${scheme}: stroke ${pixels.stroke}`);
      assert.equal(pixels.corner[3], 0, `${scheme}: the rounded corner is transparent`);
    });
  }
});

test("markup: head in order, no inline script, style or handler, views named by comments", async () => {
  await session.withPage({}, async ({ page }) => {
    const markup = await page.evaluate(() => {
      const all = [...document.querySelectorAll("*")];
      const viewComments = [...document.querySelectorAll(".view")].map((view) => {
        let node = view.previousSibling;
        while (node && node.nodeType === Node.TEXT_NODE) node = node.previousSibling;
        return node?.nodeType === Node.COMMENT_NODE ? `${view.id}: ${node.data.trim()}` : `${view.id}: none`;
      });
      return {
        lang: document.documentElement.lang,
        head: [...document.head.children].map((el) => el.outerHTML),
        inline: all.filter((el) => el.hasAttribute("style") || [...el.attributes].some((a) => a.name.startsWith("on")))
          .map((el) => el.outerHTML),
        scripts: [...document.scripts].map((s) => s.getAttribute("src")),
        styles: document.querySelectorAll("style").length,
        viewComments,
        buttons: [...document.querySelectorAll(".view button")].map((b) => `${b.type} ${b.textContent}`),
      };
    });
    assert.deepEqual(markup, {
      lang: "fr",
      head: [
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<title>Vyr</title>",
        '<link rel="icon" href="favicon.svg" type="image/svg+xml">',
        '<link rel="stylesheet" href="style.css">',
        '<script src="app.js" defer=""></script>',
      ],
      inline: [],
      scripts: ["app.js"],
      styles: 0,
      viewComments: [
        "view-address: Choix du serveur",
        "view-verify: Validation de l'empreinte du certificat",
        "view-changed: Certificat modifié",
        "view-saved: Serveur mémorisé",
        "view-busy: Connexion en cours",
      ],
      buttons: [
        "submit Continuer",
        "button Les empreintes sont identiques",
        "button Annuler",
        "button J'ai vérifié, accepter la nouvelle empreinte",
        "button Annuler",
        "button Se connecter",
        "button Changer de serveur",
      ],
    });
  });
});

// One screenshot per view and scheme, in the test run's output folder.
describe("screenshots", () => {
  const saved = { address: "https://bastion.lan:8443", fingerprint: fingerprint(0x0a), port: 47123 };
  const probed = { address: "https://192.168.1.20:8443", fingerprint: fingerprint(0x51) };
  const views = {
    address: { options: { saved: null } },
    "address-error": { options: { saved: null, probe: [{ reject: "serveur injoignable : connexion refusée" }] },
                       submit: "192.168.1.20" },
    verify: { options: { saved: null, probe: [{ answer: probed }] }, submit: "192.168.1.20" },
    changed: { options: { saved, connect: [{ answer: { status: "cert_changed", fingerprint: fingerprint(0xc3) } }] } },
    saved: { options: { saved, query: "?settings=1" } },
    busy: { options: { saved, connect: [{ hold: true }] } },
  };
  for (const scheme of ["dark", "light"]) {
    for (const [name, { options, submit }] of Object.entries(views)) {
      test(`${name}, ${scheme}`, async () => {
        await mkdir(outputDir, { recursive: true });
        await session.withPage({ ...options, colorScheme: scheme }, async ({ page, problems }) => {
          if (submit) {
            await page.fill("#view-address input", submit);
            await page.press("#view-address input", "Enter");
            await settle(page);
          }
          await page.screenshot({ path: path.join(outputDir, `${name}-${scheme}.png`), animations: "disabled" });
          assert.deepEqual(problems, []);
        });
      });
    }
  }
});
