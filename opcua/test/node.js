// A node for the qlopcua tests: name server, queue server, point server, historian and qlweb
// (with a write token) in a fresh temporary directory, qlweb on a free loopback port, then
// qlopcua with the settings a test gives. Programs come from QL_BUILD_DIR (default build/).
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { Web } = require("../lib/web");

const kRoot = path.resolve(__dirname, "../..");
const kBuild = path.resolve(process.env.QL_BUILD_DIR || path.join(kRoot, "build"));
const kReadyMs = 20000;
const kToken = "opcua-test-token-0123456789";

function program(dir, name) {
  return path.join(kBuild, dir, name);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// Starts `file` with `args`; resolves once standard error holds a line matching `ready`.
function startProgram(file, args, env, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let text = "";
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      child.kill("SIGKILL");
      reject(new Error(`${path.basename(file)} is not ready after ${kReadyMs} ms: ${text}`));
    }, kReadyMs);
    const onData = (d) => {
      text += d.toString();
      if (process.env.QL_TEST_VERBOSE) process.stderr.write(d);
      const m = ready.exec(text);
      if (m && !done) {
        done = true;
        clearTimeout(timer);
        resolve({ child, match: m, output: () => text });
      }
    };
    child.stdout.on("data", (d) => (text += d.toString()));
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      if (!done) {
        done = true;
        clearTimeout(timer);
        reject(new Error(`${path.basename(file)} ended (${code}) before it was ready: ${text}`));
      }
    });
    // Keep collecting output after the ready line, for the test to look at.
    child.stderr.on("data", () => {});
  });
}

function stopProgram(p, timeoutMs = 10000) {
  if (!p || p.child.exitCode !== null || p.child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => p.child.kill("SIGKILL"), timeoutMs);
    p.child.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
    p.child.kill("SIGTERM");
  });
}

// Writes the day file of `point`: n samples t0 + i * dt with value f(i), before the historian
// starts. Samples are two little-endian doubles.
function writeDayFile(histories, point, t0, dt, n, f = (i) => i) {
  const dir = path.join(histories, point);
  fs.mkdirSync(dir, { recursive: true });
  // One file per local day, as the historian names them.
  const files = new Map();
  for (let i = 0; i < n; i++) {
    const t = t0 + i * dt;
    const d = new Date(t * 1000);
    const date = `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, "0")}${String(d.getDate()).padStart(2, "0")}`;
    if (!files.has(date)) files.set(date, []);
    const b = Buffer.alloc(16);
    b.writeDoubleLE(t, 0);
    b.writeDoubleLE(f(i), 8);
    files.get(date).push(b);
  }
  for (const [date, bufs] of files) {
    fs.appendFileSync(path.join(dir, `${point}.${date}.dat`), Buffer.concat(bufs));
  }
}

// Every sample in the data files of `point`, in file order: [[t, v], ...].
function readDataFiles(histories, point) {
  const dir = path.join(histories, point);
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const f of fs.readdirSync(dir).filter((f) => f.endsWith(".dat")).sort()) {
    const b = fs.readFileSync(path.join(dir, f));
    for (let o = 0; o + 16 <= b.length; o += 16) out.push([b.readDoubleLE(o), b.readDoubleLE(o + 8)]);
  }
  return out;
}

class Node {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "qlopcua-"));
    this.node = path.join(this.dir, "node");
    this.histories = path.join(this.dir, "histories");
    fs.mkdirSync(this.histories);
    this.env = { ...process.env, QUORLOG_NODE_DIR: this.node, QUORLOG_HISTORIES: this.histories };
    delete this.env.JOURNAL_STREAM;
    delete this.env.NOTIFY_SOCKET;
    this.tokenFile = path.join(this.dir, "token");
    fs.writeFileSync(this.tokenFile, kToken + "\n", { mode: 0o600 });
    this.procs = {};
  }

  // points: [{name, description, unit, low, high}] for the historian's configuration file;
  // before(): runs once the files may be written, before the historian starts.
  async start({ points = null, before = null } = {}) {
    const env = this.env;
    this.procs.zorvek = await startProgram(program("servers", "zorvek"), [], env, /ready/);
    this.procs.brumel = await startProgram(program("servers", "brumel"), [], env, /ready/);
    this.procs.vxserver = await startProgram(program("servers", "vxserver"), ["--domain", "default"], env, /ready/);
    const args = [];
    if (points) {
      this.config = path.join(this.dir, "quorlog.toml");
      const q = (s) => JSON.stringify(String(s));
      fs.writeFileSync(
        this.config,
        points
          .map((p) =>
            [
              "[[point]]",
              `name = ${q(p.name)}`,
              `domain = "default"`,
              p.description ? `description = ${q(p.description)}` : "",
              p.unit ? `unit = ${q(p.unit)}` : "",
              p.low !== undefined ? `low = ${p.low}` : "",
              p.high !== undefined ? `high = ${p.high}` : "",
              p.gap !== undefined ? `gap = ${p.gap}` : "",
            ]
              .filter(Boolean)
              .join("\n"),
          )
          .join("\n\n") + "\n",
      );
      args.push("--config", this.config);
    }
    if (before) await before(this);
    this.procs.quorlog = await startProgram(program("historian", "quorlog"), args, env, /ready|recording|serving/i);
    const web = await startProgram(
      program("qlweb", "qlweb"),
      ["--listen", "127.0.0.1:0", "--token-file", this.tokenFile, ...args],
      env,
      /qlweb: ready on http:\/\/127\.0\.0\.1:(\d+)\//,
    );
    this.procs.qlweb = web;
    this.webUrl = `http://127.0.0.1:${web.match[1]}`;
    this.web = new Web(this.webUrl, kToken);
  }

  // Starts qlopcua with `settings` (written to a file) and options; resolves to its endpoint.
  async startOpcua(settings = {}, options = []) {
    this.opcuaPort = settings.listen ? undefined : await freePort();
    const s = { listen: `127.0.0.1:${this.opcuaPort}`, web: this.webUrl, pki: path.join(this.dir, "pki"), ...settings };
    const file = path.join(this.dir, "qlopcua.json");
    fs.writeFileSync(file, JSON.stringify(s, null, 2));
    const p = await startProgram(
      process.execPath,
      [path.join(__dirname, "..", "qlopcua.js"), "--config", file, ...options],
      this.env,
      /qlopcua: ready on (opc\.tcp:\/\/\S+)/,
    );
    this.procs.qlopcua = p;
    this.endpoint = p.match[1];
    return this.endpoint;
  }

  // Stops qlopcua; its output stays in lastOpcuaOutput.
  async stopOpcua() {
    const p = this.procs.qlopcua;
    delete this.procs.qlopcua;
    const r = await stopProgram(p);
    this.lastOpcuaOutput = p ? p.output() : "";
    return r;
  }

  // Waits until the historian's newest sample of `point` is at t or later.
  async waitRecorded(point, t, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        const p = await this.web.point(point);
        if (p.newest && p.newest.t >= t) return;
      } catch {}
      if (Date.now() > end) throw new Error(`the sample at ${t} of ${point} did not arrive`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  qlquery(args) {
    return execFileSync(program("tools", "qlquery"), ["--node", this.node, ...args], {
      env: this.env,
      encoding: "utf8",
    });
  }

  async stop() {
    for (const name of ["qlopcua", "qlweb", "quorlog", "vxserver", "brumel", "zorvek"]) {
      await stopProgram(this.procs[name]);
      delete this.procs[name];
    }
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Node, writeDayFile, readDataFiles, freePort, startProgram, stopProgram, kBuild, kToken };
