// The newest sample of every point, kept current from qlweb's server-sent events
// (/api/v1/live, at most 32 points a stream). A stream that ends or fails is opened again
// after a pause, and the newest samples are read once more then, so nothing is missed for long.
"use strict";

const http = require("node:http");

const kPointsPerStream = 32;
const kRetryMs = 1000;

class Live {
  // onSample(point, t, v) is called for each new sample.
  constructor(web, onSample) {
    this.web = web;
    this.onSample = onSample;
    this.streams = [];
    this.stopped = false;
  }

  watch(points) {
    for (let i = 0; i < points.length; i += kPointsPerStream) {
      this.open(points.slice(i, i + kPointsPerStream));
    }
  }

  async seed(points) {
    for (const p of points) {
      try {
        const info = await this.web.point(p);
        if (info.newest) this.onSample(p, info.newest.t, info.newest.v);
      } catch {}
    }
  }

  open(points) {
    if (this.stopped) return;
    const path = `/api/v1/live?points=${points.map(encodeURIComponent).join(",")}`;
    const req = http.get({ host: this.web.host, port: this.web.port, path, agent: false }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        return this.retry(points);
      }
      res.setEncoding("utf8");
      let rest = "";
      let event = "";
      res.on("data", (chunk) => {
        rest += chunk;
        let nl;
        while ((nl = rest.indexOf("\n")) >= 0) {
          const line = rest.slice(0, nl);
          rest = rest.slice(nl + 1);
          if (line.startsWith("event: ")) event = line.slice(7);
          else if (line.startsWith("data: ") && event === "sample") {
            try {
              const s = JSON.parse(line.slice(6));
              this.onSample(s.point, s.t, s.v);
            } catch {}
          } else if (line === "") event = "";
        }
      });
      res.on("end", () => this.retry(points));
      res.on("error", () => {});
      res.on("close", () => this.retry(points));
    });
    req.on("error", () => this.retry(points));
    this.streams = this.streams.filter((r) => !r.destroyed);
    this.streams.push(req);
  }

  retry(points) {
    if (this.stopped) return;
    // One retry per stream however many of end, close and error arrive.
    if (points.retrying) return;
    points.retrying = true;
    setTimeout(() => {
      points.retrying = false;
      this.seed(points).finally(() => this.open(points));
    }, kRetryMs).unref();
  }

  stop() {
    this.stopped = true;
    for (const r of this.streams) r.destroy();
  }
}

module.exports = { Live };
