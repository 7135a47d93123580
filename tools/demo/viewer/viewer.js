// The demo viewer: speaks to the stand-in relay as a viewer of the cloud would. Everything the
// node sends is shown with textContent only, never as markup.
"use strict";

const state = { socket: null, online: false, requests: 0, tags: new Map(), scanning: false };

function $(id) { return document.getElementById(id); }

function show(value) {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function log(text) { $("log").textContent = new Date().toLocaleTimeString("it-IT") + " · " + text; }

// What is on screen came from a node that can no longer update it: greyed, and since when.
const LIVE = ["tags", "drivers", "devices", "alarms"];
function setStale(stale) {
  for (const id of LIVE) $(id).classList.toggle("stale", stale);
  const note = $("stale-note");
  if (stale && note.hidden) {
    note.textContent = "Dati non aggiornati dalle " + new Date().toLocaleTimeString("it-IT");
    note.hidden = false;
  } else if (!stale) {
    note.hidden = true;
  }
}

function setOnline(online) {
  state.online = online;
  setStale(!online);
  const s = $("node-status");
  s.dataset.online = online ? "true" : "false";
  s.className = "status " + (online ? "online" : "offline");
  s.textContent = online ? "Nodo online" : "Nodo offline";
}

function send(message) {
  if (!state.socket || state.socket.readyState !== WebSocket.OPEN) {
    log("Relay non collegato: richiesta non inviata");
    return false;
  }
  state.socket.send(JSON.stringify(message));
  return true;
}

function fillList(list, items, render, emptyText) {
  list.replaceChildren();
  if (!items.length) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = emptyText;
    list.appendChild(li);
    return;
  }
  for (const item of items) list.appendChild(render(item));
}

function updateTags(values, whole) {
  const body = document.querySelector("#tags tbody");
  if (whole) {
    state.tags.clear();
    body.replaceChildren();
  }
  const now = new Date().toLocaleTimeString("it-IT");
  for (const [name, value] of Object.entries(values || {})) {
    let row = state.tags.get(name);
    if (!row) {
      row = document.createElement("tr");
      row.dataset.tag = name;
      for (const cls of ["name", "value", "time"]) {
        const td = document.createElement("td");
        td.className = cls;
        row.appendChild(td);
      }
      row.cells[0].textContent = name;
      state.tags.set(name, row);
      body.appendChild(row);
    }
    const text = show(value);
    if (row.cells[1].textContent !== text) {
      row.classList.add("changed");
      setTimeout(() => row.classList.remove("changed"), 300);
    }
    row.cells[1].textContent = text;
    row.cells[1].title = text;  // the whole value on hover, where the cell cuts it short
    row.cells[0].title = name;
    row.cells[2].textContent = now;
  }
  $("tag-count").textContent = String(state.tags.size);
}

function showRuntimeInfo(m) {
  $("project-id").textContent = show(m.projectId);
  $("project-name").textContent = show(m.projectName);
  $("runtime-version").textContent = show(m.runtimeVersion);
}

// Every end of a scan request gives the button back: its result, an error answer (the node is
// offline), or the socket closing under it.
function endScan(why) {
  if (!state.scanning) return;
  state.scanning = false;
  $("scan-state").dataset.state = "done";
  $("scan-button").disabled = false;
  if (why !== undefined) {
    $("scan-state").textContent = "";
    $("scan-error").hidden = false;
    $("scan-error").textContent = "Scansione non eseguita: " + why;
  }
}

function showScanResult(m) {
  state.scanning = true;
  endScan();
  const table = $("scan-result");
  const error = $("scan-error");
  if (m.error) {
    error.hidden = false;
    error.textContent = "Scansione di " + show(m.subnet) + " non eseguita: " + show(m.error);
    table.hidden = true;
    $("scan-state").textContent = "";
    return;
  }
  error.hidden = true;
  const body = table.querySelector("tbody");
  body.replaceChildren();
  for (const d of m.found || []) {
    const row = document.createElement("tr");
    for (const v of [d.host, d.port, d.type, d.label, d.latency_ms + " ms"]) {
      const td = document.createElement("td");
      td.textContent = show(v);
      row.appendChild(td);
    }
    body.appendChild(row);
  }
  table.hidden = false;
  const found = (m.found || []).length;
  $("scan-state").textContent = "Scansione di " + show(m.subnet) + " finita: " + found +
    (found === 1 ? " dispositivo trovato" : " dispositivi trovati");
}

function handle(m) {
  switch (m.type) {
    case "nodeStatus": setOnline(!!m.online); break;
    case "runtimeInfo": setOnline(true); showRuntimeInfo(m); break;
    case "project":
      $("project-name").textContent = show(m.project && m.project.name);
      $("project-id").textContent = show(m.project && m.project.id);
      break;
    case "noProject":
      $("project-name").textContent = "nessun runtime";
      break;
    case "tags": updateTags(m.values, m._vid !== undefined); break;
    case "alarms":
      fillList($("alarms"), m.active || [], (a) => {
        const li = document.createElement("li");
        li.className = "alarm";
        li.textContent = show(a.id) + " · " + show(a.text);
        return li;
      }, "Nessun allarme");
      break;
    case "drivers":
      fillList($("drivers"), m.status || [], (d) => {
        const li = document.createElement("li");
        li.className = d.connected ? "up" : "down";
        li.textContent = show(d.name) + ": " + (d.connected ? "connesso" : "disconnesso");
        return li;
      }, "Nessun dato");
      break;
    case "detectedDevices":
      fillList($("devices"), m.devices || [], (d) => {
        const li = document.createElement("li");
        li.textContent = show(d.driver_name || "dispositivo") + " · " + show(d.host) + ":" + show(d.port);
        return li;
      }, "Nessun dispositivo raggiungibile");
      break;
    case "scanNetworkResult": showScanResult(m); break;
    case "writeResult":
      if (!m.ok) $("write-state").textContent = "Scrittura di " + show(m.tag) + " rifiutata: " + show(m.error);
      break;
    case "deployProjectResult":
      $("deploy-result").textContent = m.ok
        ? "Deploy riuscito" + (m.projectId ? ": " + show(m.projectId) : "")
        : "Deploy non riuscito: " + show(m.error);
      $("deploy-result").dataset.ok = m.ok ? "true" : "false";
      break;
    case "error":
      log(show(m.error));
      endScan(show(m.error));
      break;
    default: break;
  }
}

function connect() {
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws/viewer";
  const socket = new WebSocket(url);
  state.socket = socket;
  socket.onmessage = (e) => {
    if (typeof e.data !== "string") return;
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    if (m && typeof m === "object" && !Array.isArray(m)) handle(m);
  };
  socket.onclose = () => {
    endScan("collegamento al relay perso");
    setStale(true);
    const s = $("node-status");
    s.dataset.online = "unknown";
    s.className = "status unknown";
    s.textContent = "Relay non raggiungibile: nuovo tentativo…";
    setTimeout(connect, 1000);
  };
}

function parseValue(text) {
  try { return JSON.parse(text); } catch (_) { return text; }
}

$("write-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const tag = $("write-tag").value.trim();
  const value = parseValue($("write-value").value.trim());
  if (send({ type: "write", tag: tag, value: value }))
    $("write-state").textContent = "Scrittura di " + tag + " = " + show(value) + " inviata";
});

$("scan-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const subnet = $("scan-subnet").value.trim();
  const message = { type: "scanNetwork", requestId: "scan-" + (++state.requests) };
  if (subnet) message.subnet = subnet;
  if (send(message)) {
    $("scan-state").dataset.state = "running";
    $("scan-state").textContent = "Scansione di " + (subnet || "la subnet del PC") + " in corso…";
    $("scan-error").hidden = true;
    $("scan-button").disabled = true;
    state.scanning = true;
  }
});

$("deploy-button").addEventListener("click", () => {
  const project = { id: $("sample-id").textContent, name: "Impianto demo (v4)", version: 4 };
  if (send({ type: "deployProject", requestId: "deploy-" + (++state.requests), project: project,
             actor: "viewer demo" }))
    $("deploy-result").textContent = "Deploy in corso…";
});

connect();
