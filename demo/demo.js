// Runs a list of JSON commands through the gateway, one after the other, and
// shows each request, reply and result. Each step says what a correct reply
// is; steps the host bridge cannot carry out yet are listed, not run.
"use strict";

const GATEWAY = "ws://127.0.0.1:8666";
const OK = "00000000---";

function echo(text) {
  return (reply) => reply.StringResult === OK + text;
}

const STEPS = [
  {
    name: "Echo a short text",
    request: { Type: "koLongDataTrans", InputMsg: "hello from the page", TabID: "1" },
    check: (r) => echo("hello from the page")(r) && r.TabID === "1",
  },
  {
    name: "Echo 64 KiB",
    request: { Type: "koLongDataTrans", InputMsg: "k".repeat(65536) },
    check: echo("k".repeat(65536)),
  },
  {
    name: "Name a key",
    request: { Type: "koKeyNew", KeySn: "KOFATT01" },
    check: echo("KOFATT01"),
  },
  {
    name: "A file outside the served directories is refused",
    request: { Type: "koReadFile", FileName: "/etc/passwd" },
    check: (r) => r.StringResult === "E0600015",
  },
  {
    name: "A request that is not JSON gets an answer",
    raw: "not json",
    check: (r) => r.StringResult === "E0600007",
  },
  // Key steps, run once the host bridge carries out key commands:
  { name: "List the keys (FAT and GM)", later: { Type: "koKeyEnum" } },
  { name: "Verify the user PIN", later: { Type: "koKeyVerifyPin" } },
  { name: "Enrolment: key pair, request, certificate import", later: { Type: "koKeyGenKeyPair" } },
];

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function shorten(text) {
  return text.length > 160 ? text.slice(0, 120) + "... (" + text.length + " characters)" : text;
}

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(GATEWAY);
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error("the gateway does not answer at " + GATEWAY));
  });
}

function roundTrip(ws, text) {
  return new Promise((resolve, reject) => {
    ws.onmessage = (ev) => resolve(ev.data);
    ws.onclose = () => reject(new Error("connection closed"));
    ws.send(text);
  });
}

async function runAll() {
  const body = document.getElementById("steps");
  body.textContent = "";
  const results = [];
  window.demoDone = false;
  document.getElementById("status").textContent = "running";
  let ws = null;
  try {
    ws = await open();
  } catch (e) {
    results.push({ name: "Connect", status: "fail", detail: e.message });
  }
  for (const step of STEPS) {
    const row = body.insertRow();
    cell(row, step.name);
    if (step.later) {
      cell(row, JSON.stringify(step.later), "text");
      cell(row, "");
      cell(row, "later", "result");
      row.className = "later";
      results.push({ name: step.name, status: "later", detail: "the host bridge does not carry it out yet" });
      continue;
    }
    const text = step.raw !== undefined ? step.raw : JSON.stringify(step.request);
    cell(row, shorten(text), "text");
    let status = "fail";
    let detail = "";
    if (ws) {
      try {
        const replyText = await roundTrip(ws, text);
        cell(row, shorten(replyText), "text");
        const reply = JSON.parse(replyText);
        detail = reply.StringResult.slice(0, 11);
        status = step.check(reply) ? "pass" : "fail";
      } catch (e) {
        cell(row, e.message, "text");
        detail = e.message;
      }
    } else {
      cell(row, "not connected", "text");
    }
    cell(row, status, "result");
    row.className = status;
    results.push({ name: step.name, status: status, detail: detail });
  }
  if (ws) ws.close();
  window.demoResults = results;
  window.demoDone = true;
  const failed = results.filter((r) => r.status === "fail").length;
  document.getElementById("status").textContent = failed ? failed + " step(s) failed" : "all steps passed";
}

document.getElementById("url").textContent = GATEWAY;
document.getElementById("run").onclick = runAll;
runAll();
