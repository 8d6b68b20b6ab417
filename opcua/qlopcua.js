#!/usr/bin/env node
// qlopcua: the historian's OPC UA server (history through HistoryRead) and collector (values
// of the plant's OPC UA servers written to the point server), both talking to qlweb.
//
//   qlopcua [--config FILE] [--listen HOST:PORT] [--web URL] [--token-file FILE]
//           [--security none|secure] [--users FILE] [--pki DIR]
//   qlopcua --add-user NAME --users FILE     (reads the password from standard input)
//
// Options win over the settings file (JSON, docs/OPCUA.md), the file over the defaults.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const kVersion = require("./package.json").version;
const kDefaults = {
  listen: "127.0.0.1:4840",
  web: "http://127.0.0.1:8742",
  token_file: null,
  security: "none",
  users_file: null,
  pki: null,
  insecure_off_loopback: false,
  report_interval: 60,
  collect: [],
};
const kKeys = new Set(Object.keys(kDefaults));

const underSystemd = !!process.env.JOURNAL_STREAM;
const kPriority = { err: 3, warning: 4, notice: 5, info: 6 };
function log(level, text) {
  if (underSystemd) {
    process.stderr.write(`<${kPriority[level] || 6}>qlopcua: ${text}\n`);
    return;
  }
  const now = new Date();
  const off = -now.getTimezoneOffset();
  const local = new Date(now.getTime() + off * 60000).toISOString().slice(0, 23);
  const sign = off >= 0 ? "+" : "-";
  const hh = String(Math.floor(Math.abs(off) / 60)).padStart(2, "0");
  const mm = String(Math.abs(off) % 60).padStart(2, "0");
  process.stderr.write(`${local}${sign}${hh}:${mm} ${level} qlopcua: ${text}\n`);
}

function usage(code) {
  const text = fs.readFileSync(__filename, "utf8").split("\n").slice(4, 8);
  (code ? process.stderr : process.stdout).write(
    "usage:\n" + text.map((l) => l.replace(/^\/\/ ?/, "")).join("\n") + "\n",
  );
  process.exit(code);
}

function fail(text, code = 2) {
  log("err", text);
  process.exit(code);
}

function parseArgs(argv) {
  const o = {};
  const take = (i, name) => {
    if (i + 1 >= argv.length) fail(`${name} needs a value`);
    return argv[i + 1];
  };
  const names = {
    "--config": "config",
    "--listen": "listen",
    "--web": "web",
    "--token-file": "token_file",
    "--security": "security",
    "--users": "users_file",
    "--pki": "pki",
    "--add-user": "add_user",
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--help" || a === "-h") usage(0);
    if (a === "--version") {
      process.stdout.write(`qlopcua (quorlog) ${kVersion}\n`);
      process.exit(0);
    }
    if (!names[a]) fail(`unknown argument: ${a}`);
    o[names[a]] = take(i, a);
    i++;
  }
  return o;
}

// The settings: the file's, checked key by key, then the options over them.
function loadSettings(options) {
  const s = { ...kDefaults };
  if (options.config) {
    let text;
    try {
      text = fs.readFileSync(options.config, "utf8");
    } catch (e) {
      fail(`cannot read ${options.config}: ${e.message}`, 1);
    }
    let file;
    try {
      file = JSON.parse(text);
    } catch (e) {
      fail(`bad settings: ${options.config}: not JSON: ${e.message}`, 1);
    }
    if (!file || typeof file !== "object" || Array.isArray(file)) {
      fail(`bad settings: ${options.config}: not a JSON object`, 1);
    }
    for (const [k, v] of Object.entries(file)) {
      if (!kKeys.has(k)) fail(`bad settings: ${options.config}: "${k}" is not a setting of qlopcua`, 1);
      s[k] = v;
    }
    // Files named in the settings file are relative to it.
    const base = path.dirname(path.resolve(options.config));
    for (const k of ["token_file", "users_file", "pki"]) {
      if (typeof s[k] === "string" && s[k] !== "") s[k] = path.resolve(base, s[k]);
    }
  }
  for (const k of Object.keys(options)) if (kKeys.has(k)) s[k] = options[k];
  const m = /^(\[[0-9a-fA-F:]+\]|[^:]+):(\d+)$/.exec(String(s.listen));
  if (!m || Number(m[2]) > 65535) fail(`bad settings: listen: "${s.listen}" is not HOST:PORT`);
  s.host = m[1].replace(/^\[|\]$/g, "");
  s.port = Number(m[2]);
  if (!["none", "secure"].includes(s.security)) {
    fail(`bad settings: security: "${s.security}" is not none or secure`);
  }
  try {
    new URL(s.web);
  } catch {
    fail(`bad settings: web: "${s.web}" is not a URL such as http://127.0.0.1:8742`);
  }
  if (!Array.isArray(s.collect)) fail("bad settings: collect: must be a list", 1);
  if (!(Number(s.report_interval) > 0)) fail("bad settings: report_interval: must be seconds > 0");
  return s;
}

function readToken(file) {
  let text;
  try {
    const st = fs.statSync(file);
    if (st.mode & 0o077) fail(`the token file ${file} may be read by others: chmod 600 it`);
    text = fs.readFileSync(file, "utf8");
  } catch (e) {
    fail(`cannot read the token file ${file}: ${e.message}`);
  }
  const token = text.split("\n")[0].trim();
  if (token.length < 16) fail(`the token in ${file} is shorter than 16 characters`);
  return token;
}

async function readPassword() {
  const parts = [];
  for await (const c of process.stdin) parts.push(c);
  return Buffer.concat(parts).toString("utf8").split("\n")[0];
}

async function main() {
  process.title = "qlopcua"; // what ps and qlnode see instead of "node"
  const options = parseArgs(process.argv.slice(2));
  if (options.add_user) {
    const { setUser } = require("./lib/users");
    const file = options.users_file;
    if (!file) fail("--add-user needs --users FILE");
    try {
      setUser(file, options.add_user, await readPassword());
    } catch (e) {
      fail(e.message, 1);
    }
    process.stdout.write(`user ${options.add_user} is in ${file}\n`);
    return;
  }
  const s = loadSettings(options);
  const { Web } = require("./lib/web");
  const { startServer } = require("./lib/server");
  const { Collector, checkCollect } = require("./lib/collector");
  let users = null;
  if (s.users_file) {
    try {
      users = require("./lib/users").loadUsers(s.users_file);
    } catch (e) {
      fail(`cannot use the users file: ${e.message}`, 1);
    }
  }
  const token = s.token_file ? readToken(s.token_file) : null;
  let items;
  try {
    items = checkCollect(s.collect);
  } catch (e) {
    fail(`bad settings: ${e.message}`, 1);
  }
  if (items.length && !token) fail("the collector writes through qlweb: give a token_file", 1);
  const pki =
    s.pki ||
    path.join(process.env.QUORLOG_NODE_DIR || process.env.XDG_RUNTIME_DIR || "/tmp", "qlopcua-pki");
  const web = new Web(s.web, token);
  let server;
  try {
    server = await startServer(
      { host: s.host, port: s.port, security: s.security, pki, users,
        insecureOffLoopback: !!s.insecure_off_loopback },
      web,
      log,
    );
  } catch (e) {
    fail(`cannot serve on ${s.listen}: ${e.message}`, 1);
  }
  const collector = new Collector(items, web, log, s.report_interval);
  collector.start();
  log("notice", `ready on ${server.url} (${server.points().length} points)`);
  if (process.env.NOTIFY_SOCKET) {
    require("node:child_process").spawn("systemd-notify", ["--ready"], { stdio: "ignore" });
  }
  let stopping = false;
  const stop = async (sig) => {
    if (stopping) return;
    stopping = true;
    log("info", `stopping on ${sig}`);
    await collector.stop();
    await server.stop();
    process.exit(0);
  };
  process.on("SIGTERM", () => stop("SIGTERM"));
  process.on("SIGINT", () => stop("SIGINT"));
}

main().catch((e) => fail(e.stack || String(e), 1));
