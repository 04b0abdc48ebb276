// Runs a list of JSON commands through the gateway, one after the other, and
// shows each request, reply and result. Each step says what a correct reply
// is.
"use strict";

const GATEWAY = "ws://127.0.0.1:8666";
const OK = "00000000---";

function echo(text) {
  return (reply) => reply.StringResult === OK + text;
}

// Each step builds its request from what earlier steps kept in `ctx`, checks
// the reply and may keep parts of it for the steps after it.
const FAT_KEY = "KOFATT01";
const GM_KEY = "KOGMT02";
const USER_PIN = "12345678"; // the simulated key's initial user PIN
const DN = "CN=Demo Customer,O=Demo Bank,C=CN";
const SM3 = "0x80000006";
const ctx = {};

const ok = (r) => r.StringResult.startsWith(OK);
const payload = (r) => r.StringResult.slice(OK.length);
const b64 = (text) => btoa(unescape(encodeURIComponent(text)));

const STEPS = [
  {
    name: "Echo a short text",
    request: () => ({ Type: "koLongDataTrans", InputMsg: "hello from the page", TabID: "1" }),
    check: (r) => echo("hello from the page")(r) && r.TabID === "1",
  },
  {
    name: "Echo 64 KiB",
    request: () => ({ Type: "koLongDataTrans", InputMsg: "k".repeat(65536) }),
    check: echo("k".repeat(65536)),
  },
  {
    name: "List the keys (FAT and GM)",
    request: () => ({ Type: "koKeyEnum" }),
    check: (r) => ok(r) && payload(r).split("||").includes(FAT_KEY) && payload(r).split("||").includes(GM_KEY),
  },
  {
    name: "User PIN retries left on the GM key",
    request: () => ({ Type: "koKeyGetPinRetry", KeySn: GM_KEY, PinType: "1" }),
    check: (r) => ok(r) && /^[0-9]+$/.test(payload(r)),
  },
  {
    name: "Verify the user PIN",
    request: () => ({ Type: "koKeyVerifyPin", KeySn: GM_KEY, PinType: "1", Pin: USER_PIN }),
    check: ok,
  },
  {
    name: "Enrolment 1: SM2 key pair in a new container",
    request: () => ({ Type: "koKeyGenKeyPair", KeySn: GM_KEY, CertType: "2", KeyLimit: "1" }),
    check: ok,
    keep: (r) => (ctx.signPub = payload(r).split("||")[0]),
  },
  {
    name: "Enrolment 2: request information",
    request: () => ({ Type: "koConstructCertReqInfo", CertType: "2", CertDn: DN, PubKeySign: ctx.signPub, PubKeyWrap: "" }),
    check: ok,
    keep: (r) => (ctx.reqInfo = payload(r)),
  },
  {
    name: "Enrolment 3: sign it on the key (SM3 with SM2)",
    request: () => ({ Type: "koKeySign", HashAlg: SM3, InputMsg: ctx.reqInfo }),
    check: ok,
    keep: (r) => (ctx.reqSig = payload(r)),
  },
  {
    name: "Enrolment 4: PKCS#10 request",
    request: () => ({ Type: "koConstructP10", CertReqInfo: ctx.reqInfo, Signature: ctx.reqSig, HashAlg: SM3 }),
    check: ok,
    keep: (r) => (ctx.p10 = payload(r)),
  },
  {
    name: "Enrolment 5: the test CA issues the certificate",
    request: () => ({ Type: "koIssueCert", P10: ctx.p10 }),
    check: ok,
    keep: (r) => (ctx.cert = payload(r).split("||")[0]),
  },
  {
    name: "Enrolment 6: import the certificate into its container",
    request: () => ({ Type: "koKeyImportCert", SignCert: ctx.cert }),
    check: ok,
  },
  {
    name: "The certificates on the keys include the new one",
    request: () => ({ Type: "koKeyEnumCert" }),
    check: (r) => ok(r) && payload(r).includes("Demo Customer"),
  },
  {
    name: "Read the certificate back by its name",
    request: () => ({ Type: "koKeyReadCert", CertDn: "CN=Demo Customer", CertUsage: "1" }),
    check: (r) => ok(r) && payload(r) === ctx.cert,
  },
  {
    name: "Sign a payment order with the new certificate",
    request: () => ({ Type: "koKeySign", CertDn: "CN=Demo Customer", HashAlg: SM3, InputMsg: b64("pay 100.00 to account 6222 0200") }),
    check: ok,
    keep: (r) => (ctx.orderSig = payload(r)),
  },
  {
    name: "The signature verifies under the certificate",
    request: () => ({ Type: "koVerifySignature", CertData: ctx.cert, HashAlg: SM3, InputMsg: b64("pay 100.00 to account 6222 0200"), Signature: ctx.orderSig }),
    check: ok,
  },
  {
    name: "An altered order does not verify",
    request: () => ({ Type: "koVerifySignature", CertData: ctx.cert, HashAlg: SM3, InputMsg: b64("pay 900.00 to account 6222 0200"), Signature: ctx.orderSig }),
    check: (r) => r.StringResult === "E0600006",
  },
  {
    name: "A file outside the served directories is refused",
    request: () => ({ Type: "koReadFile", FileName: "/etc/passwd" }),
    check: (r) => r.StringResult === "E0600015",
  },
  {
    name: "A request that is not JSON gets an answer",
    raw: "not json",
    check: (r) => r.StringResult === "E0600007",
  },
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
    const text = step.raw !== undefined ? step.raw : JSON.stringify(step.request());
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
        if (status === "pass" && step.keep) step.keep(reply);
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
