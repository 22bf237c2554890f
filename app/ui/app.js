"use strict";
// Écran local de l'application : choix du serveur, validation de l'empreinte
// du certificat, puis bascule de la fenêtre vers l'interface de Vyr via le
// relais local.

const invoke = window.__VYR_SHELL__.invoke;
const $ = (sel) => document.querySelector(sel);

const views = ["address", "verify", "changed", "saved", "busy"];

let saved = null;
let pending = null; // { address, fingerprint } en attente de validation

function show(name) {
  for (const v of views) $("#view-" + v).hidden = v !== name;
  const input = $("#view-" + name).querySelector("input");
  if (input) input.focus();
}

function setError(msg) {
  const el = $("#error");
  el.textContent = msg || "";
  el.hidden = !msg;
}

// Empreinte lisible : groupes de 8 octets par ligne.
function pretty(fp) {
  return fp
    .split(":")
    .map((group, i) => (i === 0 ? "" : i % 8 === 0 ? "\n" : ":") + group)
    .join("");
}

function setFp(el, fp) {
  el.textContent = pretty(fp);
  el.style.whiteSpace = "pre";
}

function showSaved() {
  $("#saved-address").textContent = saved.address;
  setFp($("#saved-fp"), saved.fingerprint);
  show("saved");
}

async function connect(address, fingerprint) {
  setError("");
  $("#busy-text").textContent = "Connexion à " + address + "…";
  show("busy");
  try {
    const res = await invoke("connect_server", { address, fingerprint });
    if (res.status === "ready") {
      window.location.replace(res.url);
      return;
    }
    if (res.status === "cert_changed") {
      pending = { address, fingerprint: res.fingerprint };
      setFp($("#changed-old"), fingerprint);
      setFp($("#changed-new"), res.fingerprint);
      show("changed");
      return;
    }
    setError(res.message);
  } catch (err) {
    setError(err);
  }
  if (saved) showSaved();
  else show("address");
}

async function start() {
  saved = await invoke("saved_server");
  const settings = new URLSearchParams(window.location.search).has("settings");
  if (!saved) {
    show("address");
    return;
  }
  if (settings) {
    showSaved();
    return;
  }
  // lancement normal : connexion directe
  connect(saved.address, saved.fingerprint);
}

$("#view-address").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const button = form.querySelector("button");
  setError("");
  button.disabled = true;
  try {
    const res = await invoke("probe_server", { address: form.elements.address.value });
    pending = { address: res.address, fingerprint: res.fingerprint };
    $("#verify-server").textContent = res.address;
    setFp($("#verify-fp"), res.fingerprint);
    show("verify");
  } catch (err) {
    setError(err);
  } finally {
    button.disabled = false;
  }
});

document.addEventListener("click", (event) => {
  const target = event.target.closest("[data-action]");
  if (!target) return;
  switch (target.dataset.action) {
    case "trust":
    case "accept-new":
      connect(pending.address, pending.fingerprint);
      break;
    case "connect":
      connect(saved.address, saved.fingerprint);
      break;
    case "change":
      setError("");
      if (saved) $("#view-address").elements.address.value = saved.address.replace(/^https:\/\//, "");
      show("address");
      break;
    case "settings":
      setError("");
      if (saved) showSaved();
      else show("address");
      break;
  }
});

start();
