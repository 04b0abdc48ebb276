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
const USER_PIN = "12345678"; // the simulated keys' initial user PIN
// The enrolment runs on each key: an RSA key pair on the FAT key, an SM2 one
// on the GM key, each certified under a subject of its own.
const KEYS = [
  { name: "FAT", serial: "KOFATT01", certType: "1", hashAlg: "0x80000003", cn: "Demo FAT Customer" },
  { name: "GM", serial: "KOGMT02", certType: "2", hashAlg: "0x80000006", cn: "Demo GM Customer" },
];
const ORDER = "pay 100.00 to account 6222 0200";
const ctx = {};

const ok = (r) => r.StringResult.startsWith(OK);
const payload = (r) => r.StringResult.slice(OK.length);
const b64 = (text) => btoa(unescape(encodeURIComponent(text)));
const params = new URLSearchParams(location.search);

function keySteps(key) {
  const k = (ctx[key.name] = {});
  const dn = "CN=" + key.cn + ",O=Demo Bank,C=CN";
  const on = (text) => text + " (" + key.name + " key)";
  return [
    {
      name: on("User PIN retries left"),
      request: () => ({ Type: "koKeyGetPinRetry", KeySn: key.serial, PinType: "1" }),
      check: (r) => ok(r) && /^[0-9]+$/.test(payload(r)),
    },
    {
      name: on("Verify the user PIN"),
      request: () => ({ Type: "koKeyVerifyPin", KeySn: key.serial, PinType: "1", Pin: USER_PIN }),
      check: ok,
    },
    {
      name: on("Enrolment 1: key pair in a new container"),
      request: () => ({ Type: "koKeyGenKeyPair", KeySn: key.serial, CertType: key.certType, KeyLimit: "1" }),
      check: ok,
      keep: (r) => (k.signPub = payload(r).split("||")[0]),
    },
    {
      name: on("Enrolment 2: request information"),
      request: () => ({ Type: "koConstructCertReqInfo", CertType: key.certType, CertDn: dn, PubKeySign: k.signPub, PubKeyWrap: "" }),
      check: ok,
      keep: (r) => (k.reqInfo = payload(r)),
    },
    {
      name: on("Enrolment 3: sign it on the key"),
      request: () => ({ Type: "koKeySign", HashAlg: key.hashAlg, InputMsg: k.reqInfo }),
      check: ok,
      keep: (r) => (k.reqSig = payload(r)),
    },
    {
      name: on("Enrolment 4: PKCS#10 request"),
      request: () => ({ Type: "koConstructP10", CertReqInfo: k.reqInfo, Signature: k.reqSig, HashAlg: key.hashAlg }),
      check: ok,
      keep: (r) => (k.p10 = payload(r)),
    },
    {
      name: on("Enrolment 5: the test CA issues the certificate"),
      request: () => ({ Type: "koIssueCert", P10: k.p10 }),
      check: ok,
      keep: (r) => (k.cert = payload(r).split("||")[0]),
    },
    {
      name: on("Enrolment 6: import the certificate into its container"),
      request: () => ({ Type: "koKeyImportCert", SignCert: k.cert }),
      check: ok,
    },
    {
      name: on("The certificates on the keys include the new one"),
      request: () => ({ Type: "koKeyEnumCert" }),
      check: (r) => ok(r) && payload(r).includes(key.cn),
    },
    {
      name: on("The certificate's key is found on this key"),
      request: () => ({ Type: "koKeyGetSnByCert", CertDn: "CN=" + key.cn }),
      check: (r) => ok(r) && payload(r) === key.serial,
    },
    {
      name: on("Read the certificate back by its name"),
      request: () => ({ Type: "koKeyReadCert", CertDn: "CN=" + key.cn, CertUsage: "1" }),
      check: (r) => ok(r) && payload(r) === k.cert,
    },
    {
      name: on("Sign a payment order with the new certificate"),
      request: () => ({ Type: "koKeySign", CertDn: "CN=" + key.cn, HashAlg: key.hashAlg, InputMsg: b64(ORDER) }),
      check: ok,
      keep: (r) => (k.orderSig = payload(r)),
    },
    {
      name: on("The signature verifies under the certificate"),
      request: () => ({ Type: "koVerifySignature", CertData: k.cert, HashAlg: key.hashAlg, InputMsg: b64(ORDER), Signature: k.orderSig }),
      check: ok,
    },
    {
      name: on("An altered order does not verify"),
      request: () => ({ Type: "koVerifySignature", CertData: k.cert, HashAlg: key.hashAlg, InputMsg: b64(ORDER.replace("100", "900")), Signature: k.orderSig }),
      check: (r) => r.StringResult === "E0600006",
    },
  ];
}

// With "?pin-dialog" in its address the page also verifies the GM key's
// user PIN with an empty PIN, which the key's PIN dialog asks the user for:
// only where a person (or a test) can answer it on the display.
function dialogSteps() {
  if (!params.has("pin-dialog")) return [];
  return [
    {
      name: "Verify the user PIN in the PIN dialog (GM key)",
      request: () => ({ Type: "koKeyVerifyPin", KeySn: KEYS[1].serial, PinType: "1", Pin: "" }),
      check: ok,
    },
  ];
}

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
    check: (r) => ok(r) && KEYS.every((key) => payload(r).split("||").includes(key.serial)),
  },
  ...dialogSteps(),
  ...KEYS.flatMap(keySteps),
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
