// The client side of qlweb's HTTP API that qlopcua needs: the point list, one point's newest
// sample, ranges read row by row as they stream in, processed intervals, values at times and
// point writes with the write token. Every call resolves to a value or rejects with a WebError
// that carries qlweb's status and message.
"use strict";

const http = require("node:http");

class WebError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status; // the HTTP status, 0 when qlweb could not be reached
  }
}

// qlweb's limits of one request's query.
const kMaxQueryBytes = 4096;
const kMaxTimesPerQuery = 1000;

// Writes a time as qlweb takes it: epoch seconds, never with an exponent.
function timeParam(t) {
  if (!Number.isFinite(t)) throw new WebError(400, "a time is not finite");
  const s = String(t);
  return s.includes("e") ? t.toFixed(9) : s;
}

class Web {
  // base: "http://127.0.0.1:8742"; token: the write token or null.
  constructor(base, token) {
    const u = new URL(base);
    this.host = u.hostname.replace(/^\[|\]$/g, "");
    this.port = Number(u.port || 80);
    this.token = token || null;
    // A connection per request: on a kept-alive one each answer waited ~27 ms for the
    // acknowledgement of the one before (the server's small writes meet delayed ACKs); a fresh
    // loopback connection costs under a millisecond.
    this.agent = new http.Agent({ keepAlive: false, maxSockets: 16 });
  }

  // One request; resolves to {status, body} once the whole body came.
  request(method, path, { auth = false } = {}) {
    return new Promise((resolve, reject) => {
      const headers = {};
      if (auth && this.token) headers.Authorization = `Bearer ${this.token}`;
      const req = http.request(
        { host: this.host, port: this.port, method, path, headers, agent: this.agent },
        (res) => {
          const parts = [];
          res.on("data", (d) => parts.push(d));
          res.on("end", () => {
            if (!res.complete) return reject(new WebError(502, "qlweb cut its answer short"));
            resolve({ status: res.statusCode, body: Buffer.concat(parts).toString("utf8") });
          });
          res.on("error", (e) => reject(new WebError(502, e.message)));
        },
      );
      req.on("error", (e) => reject(new WebError(0, `qlweb is not reachable: ${e.message}`)));
      req.end();
    });
  }

  async json(path) {
    const r = await this.request("GET", path);
    let body;
    try {
      body = JSON.parse(r.body);
    } catch {
      throw new WebError(502, `qlweb answered ${path} with text that is not JSON`);
    }
    if (r.status !== 200) throw new WebError(r.status, body.error || `status ${r.status}`);
    return body;
  }

  points() {
    return this.json("/api/v1/points").then((b) => b.points);
  }

  point(name) {
    return this.json(`/api/v1/points/${encodeURIComponent(name)}`);
  }

  // The values in force at `times`: [{t, v, st}] with v null before the first sample; st is
  // the time of the sample in force when qlweb says it.
  async at(point, times) {
    // As many requests as qlweb's limits take: 1000 times and 4096 bytes of query each.
    const head = `point=${encodeURIComponent(point)}&t=`;
    const values = [];
    let part = [];
    let length = head.length;
    const ask = async () => {
      if (part.length) values.push(...(await this.json(`/api/v1/at?${head}${part.join(",")}`)).values);
      part = [];
      length = head.length;
    };
    for (const t of times) {
      const text = timeParam(t);
      const sep = part.length ? 1 : 0;
      if (part.length === kMaxTimesPerQuery || length + sep + text.length > kMaxQueryBytes) await ask();
      length += (part.length ? 1 : 0) + text.length;
      part.push(text);
    }
    await ask();
    return values;
  }

  // Reads the CSV rows of a range and hands each to onRow(fields) as it arrives; onRow returns
  // false to stop early (the rest of the stream is dropped). Resolves once done or stopped.
  rows(path, onRow) {
    return new Promise((resolve, reject) => {
      const req = http.get({ host: this.host, port: this.port, path, agent: false }, (res) => {
        let rest = "";
        let header = true;
        let stopped = false;
        let failed = null;
        if (res.statusCode !== 200) {
          const parts = [];
          res.on("data", (d) => parts.push(d));
          res.on("end", () => {
            let msg = `status ${res.statusCode}`;
            try {
              msg = JSON.parse(Buffer.concat(parts).toString("utf8")).error || msg;
            } catch {}
            reject(new WebError(res.statusCode, msg));
          });
          return;
        }
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          if (stopped) return;
          rest += chunk;
          let nl;
          while ((nl = rest.indexOf("\n")) >= 0) {
            const line = rest.slice(0, nl);
            rest = rest.slice(nl + 1);
            if (header) {
              header = false;
              continue;
            }
            let go;
            try {
              go = onRow(line.split(","));
            } catch (e) {
              failed = e;
              go = false;
            }
            if (go === false) {
              stopped = true;
              res.destroy();
              if (failed) reject(failed);
              else resolve();
              return;
            }
          }
        });
        res.on("end", () => {
          if (stopped) return;
          if (!res.complete) reject(new WebError(502, "qlweb cut the answer short"));
          else resolve();
        });
        res.on("error", (e) => {
          if (!stopped) reject(new WebError(502, e.message));
        });
        res.on("aborted", () => {
          if (!stopped) reject(new WebError(502, "qlweb cut the answer short"));
        });
      });
      req.on("error", (e) => reject(new WebError(0, `qlweb is not reachable: ${e.message}`)));
    });
  }

  // The stored samples of [from, to] ("exact") or with the values in force at both ends
  // ("bounds"): onRow({t, v, kind}).
  range(point, from, to, mode, onRow) {
    const q = `point=${encodeURIComponent(point)}&from=${timeParam(from)}&to=${timeParam(to)}`;
    return this.rows(`/api/v1/range?${q}&mode=${mode}&format=csv`, (f) =>
      onRow({ t: Number(f[0]), v: f[1] === "" ? null : Number(f[1]), kind: f[2] || "stored" }),
    );
  }

  // Intervals [t, t + step) from `from`, `n` of them: onRow({t, count, first, last, min, max,
  // mean, twa, start}), null where qlweb has none.
  processed(point, from, step, n, onRow) {
    const to = from + step * n;
    const q = `point=${encodeURIComponent(point)}&from=${timeParam(from)}&to=${timeParam(to)}`;
    const num = (s) => (s === "" || s === undefined ? null : Number(s));
    return this.rows(`/api/v1/processed?${q}&intervals=${n}&format=csv`, (f) =>
      onRow({
        t: num(f[0]),
        count: num(f[1]),
        first: num(f[2]),
        last: num(f[3]),
        min: num(f[4]),
        max: num(f[5]),
        mean: num(f[6]),
        twa: num(f[7]),
        start: num(f[8]),
      }),
    );
  }

  // Writes v of point at time t (epoch seconds) through the point server.
  async write(point, t, v) {
    const path =
      `/api/v1/points/${encodeURIComponent(point)}/value?v=${encodeURIComponent(String(v))}` +
      `&t=${timeParam(t)}`;
    const r = await this.request("POST", path, { auth: true });
    if (r.status !== 200) {
      let msg = `status ${r.status}`;
      try {
        msg = JSON.parse(r.body).error || msg;
      } catch {}
      throw new WebError(r.status, msg);
    }
  }
}

module.exports = { Web, WebError, timeParam };
