// qlopcua's security: Basic256Sha256 Sign and SignAndEncrypt with a certificate made on first
// start, user names and passwords checked against a file of salted hashes, clients whose
// certificate is not trusted refused, and no endpoint without security off loopback.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync, spawnSync } = require("node:child_process");
const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
  StatusCodes,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua");
const { Node } = require("./node");

const qlopcua = path.join(__dirname, "..", "qlopcua.js");
let node;
let users;
let pki;

function addUser(name, password) {
  return spawnSync(process.execPath, [qlopcua, "--add-user", name, "--users", users], {
    input: `${password}\n`,
    encoding: "utf8",
  });
}

function secureClient(mode, certificateManager) {
  return OPCUAClient.create({
    endpointMustExist: false,
    securityMode: mode,
    securityPolicy: SecurityPolicy.Basic256Sha256,
    clientCertificateManager: certificateManager,
    connectionStrategy: { maxRetry: 0 },
  });
}

test.before(async () => {
  node = new Node();
  await node.start({ points: [{ name: "Qs_Temp_21", unit: "degC" }] });
  users = path.join(node.dir, "users");
  pki = path.join(node.dir, "pki");
});

test.after(async () => {
  if (node) await node.remove();
});

test("the users file holds salted hashes only, readable by its owner", () => {
  assert.equal(addUser("operator", "s3cret-pass").status, 0);
  assert.equal(addUser("engineer", "other-pass").status, 0);
  assert.equal(addUser("operator", "n3w-pass").status, 0); // replaces the line
  const text = fs.readFileSync(users, "utf8");
  assert.equal(fs.statSync(users).mode & 0o777, 0o600);
  assert.doesNotMatch(text, /s3cret|n3w-pass|other-pass/);
  const lines = text.trim().split("\n");
  assert.equal(lines.length, 2);
  assert.ok(lines.every((l) => /^[a-z]+:scrypt:[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$/.test(l)));
  assert.notEqual(addUser("bad name", "x").status, 0);
  assert.notEqual(addUser("empty", "").status, 0);
});

test("signed and encrypted sessions with a password; the rest is refused", async () => {
  // The client's certificate is trusted by putting it into the server's trusted folder.
  const cm = new OPCUACertificateManager({
    rootFolder: path.join(node.dir, "client-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await cm.initialize();
  const trusted = secureClient(MessageSecurityMode.SignAndEncrypt, cm);
  await trusted.createDefaultCertificate();
  const trustedDir = path.join(pki, "server", "trusted", "certs");
  fs.mkdirSync(trustedDir, { recursive: true });
  fs.copyFileSync(trusted.certificateFile, path.join(trustedDir, "client.pem"));

  await node.startOpcua({ security: "secure", users_file: users, pki });
  // The server's certificate was made on this first start.
  const own = path.join(pki, "server", "own", "certs");
  assert.ok(fs.readdirSync(own).some((f) => f.endsWith(".pem") || f.endsWith(".der")), "certificate");

  const probe = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await probe.connect(node.endpoint);
  const endpoints = await probe.getEndpoints();
  await probe.disconnect();
  const offered = endpoints.map((e) => `${e.securityPolicyUri.split("#")[1]}/${MessageSecurityMode[e.securityMode]}`);
  assert.deepEqual(offered.sort(), ["Basic256Sha256/Sign", "Basic256Sha256/SignAndEncrypt", "None/None"]);
  for (const e of endpoints) {
    assert.ok(e.userIdentityTokens.every((t) => t.tokenType !== UserTokenType.Anonymous), "no anonymous login");
  }

  await trusted.connect(node.endpoint);
  const session = await trusted.createSession({ type: UserTokenType.UserName, userName: "operator", password: "n3w-pass" });
  const unit = await session.read({ nodeId: "ns=1;s=Qs_Temp_21", attributeId: AttributeIds.BrowseName });
  assert.equal(unit.value.value.name, "Qs_Temp_21");
  await session.close();
  // A wrong password, an old password, an unknown user and no user at all are refused.
  for (const identity of [
    { type: UserTokenType.UserName, userName: "operator", password: "wrong" },
    { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" },
    { type: UserTokenType.UserName, userName: "nobody", password: "n3w-pass" },
    undefined,
  ]) {
    await assert.rejects(trusted.createSession(identity), /BadIdentityTokenInvalid|BadUserAccessDenied|BadIdentityTokenRejected|ANONYMOUS user token policy/);
  }
  await trusted.disconnect();

  // A client whose certificate nobody trusted does not get a secure channel.
  const strangerCm = new OPCUACertificateManager({
    rootFolder: path.join(node.dir, "stranger-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await strangerCm.initialize();
  const stranger = secureClient(MessageSecurityMode.Sign, strangerCm);
  await assert.rejects(stranger.connect(node.endpoint));
  await stranger.disconnect();
  await node.stopOpcua();
});

test("no endpoint without security off loopback, and bad settings are refused", async () => {
  const cases = [
    [{ listen: "0.0.0.0:0" }, /serve on loopback only/],
    [{ security: "weak" }, /security: "weak" is not none or secure/],
    [{ listen: "nowhere" }, /is not HOST:PORT/],
    [{ colect: [] }, /"colect" is not a setting of qlopcua/],
    [{ collect: [{ endpoint: "http://x", node: "ns=1;s=A", point: "P" }] }, /endpoint: give opc.tcp/],
    [{ collect: [{ endpoint: "opc.tcp://127.0.0.1:1", node: "ns=1;s=A", point: "P" }] }, /give a token_file/],
  ];
  for (const [settings, message] of cases) {
    const file = path.join(node.dir, "bad.json");
    fs.writeFileSync(file, JSON.stringify({ web: node.webUrl, pki, ...settings }));
    const r = spawnSync(process.execPath, [qlopcua, "--config", file], { encoding: "utf8", env: node.env, timeout: 20000 });
    assert.notEqual(r.status, 0, JSON.stringify(settings));
    assert.match(r.stderr, message);
  }
  fs.chmodSync(users, 0o644);
  const file = path.join(node.dir, "open.json");
  fs.writeFileSync(file, JSON.stringify({ web: node.webUrl, pki, users_file: users }));
  const r = spawnSync(process.execPath, [qlopcua, "--config", file], { encoding: "utf8", env: node.env, timeout: 20000 });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /others may read it/);
  assert.match(execFileSync(process.execPath, [qlopcua, "--version"], { encoding: "utf8" }), /^qlopcua \(quorlog\) /);
});
