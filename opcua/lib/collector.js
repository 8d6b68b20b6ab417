// The collector: subscribes, as an OPC UA client, to nodes of the plant's servers and writes
// each value change to the point server through qlweb, so that the historian records it.
//
// 1. One client per endpoint; after the connection or the session goes, the client, session
//    and subscription are made anew (after a pause that grows to kMaxRetryMs), so a server that
//    restarts is followed.
// 2. The values of one point are written in the order they came, one at a time; points are
//    written side by side. What waits is bounded (kMaxBacklog values); a value that does not
//    fit, that qlweb refuses for good, or that the plant's server dropped from a full queue
//    (the overflow bit) is counted as lost and reported.
"use strict";

const {
  OPCUAClient,
  AttributeIds,
  ClientSubscription,
  TimestampsToReturn,
  MessageSecurityMode,
  SecurityPolicy,
  coerceNodeId,
} = require("node-opcua");

const kMinRetryMs = 200;
const kMaxRetryMs = 5000;
const kMaxBacklog = 100000;
const kWriteRetryMs = 500;
const kDefaultQueue = 1000;
const kPointPattern = /^[^\s/:]{1,128}$|^[^\s/:]{1,11}:[^\s/:]{1,128}$/;

// The collect list of the settings, checked: [{endpoint, node, point, sampling_ms, queue}].
function checkCollect(list) {
  const seen = new Set();
  return list.map((e, i) => {
    const where = `collect[${i}]`;
    if (!e || typeof e !== "object") throw new Error(`${where}: not an object`);
    for (const k of Object.keys(e)) {
      if (!["endpoint", "node", "point", "sampling_ms", "queue"].includes(k)) {
        throw new Error(`${where}: "${k}" is not a setting of a collected node`);
      }
    }
    if (typeof e.endpoint !== "string" || !/^opc\.tcp:\/\/[^/\s]+/.test(e.endpoint)) {
      throw new Error(`${where}.endpoint: give opc.tcp://HOST:PORT`);
    }
    try {
      coerceNodeId(e.node);
    } catch {
      throw new Error(`${where}.node: "${e.node}" is not a node id such as ns=2;s=Flow`);
    }
    if (typeof e.point !== "string" || !kPointPattern.test(e.point)) {
      throw new Error(`${where}.point: "${e.point}" is not a point name`);
    }
    if (seen.has(e.point)) throw new Error(`${where}.point: ${e.point} is collected twice`);
    seen.add(e.point);
    const sampling = e.sampling_ms === undefined ? 1000 : Number(e.sampling_ms);
    if (!(sampling >= 0)) throw new Error(`${where}.sampling_ms: must be milliseconds >= 0`);
    const queue = e.queue === undefined ? kDefaultQueue : Number(e.queue);
    if (!Number.isInteger(queue) || queue < 1) throw new Error(`${where}.queue: must be >= 1`);
    return { endpoint: e.endpoint, node: String(e.node), point: e.point, sampling, queue };
  });
}

// Writes of one point, in order.
class PointWriter {
  constructor(point, collector) {
    this.point = point;
    this.collector = collector;
    this.queue = [];
    this.busy = false;
  }
  push(t, v) {
    this.queue.push([t, v]);
    if (!this.busy) this.run();
  }
  async run() {
    this.busy = true;
    const c = this.collector;
    while (this.queue.length && !c.stopped) {
      const [t, v] = this.queue[0];
      try {
        await c.web.write(this.point, t, v);
        this.queue.shift();
        c.backlog--;
        c.written++;
      } catch (e) {
        if (e.status === 0 || e.status === 503 || e.status === 502) {
          // qlweb or the point server is away: keep the value and try again.
          c.warnOnce(`write-${this.point}`, `cannot write ${this.point} yet: ${e.message}`);
          await new Promise((r) => setTimeout(r, kWriteRetryMs));
          continue;
        }
        this.queue.shift();
        c.backlog--;
        c.lose(1, `qlweb refused ${this.point}: ${e.message}`);
      }
    }
    this.busy = false;
    if (!this.queue.length) c.drained();
  }
}

class Collector {
  constructor(items, web, log, reportSeconds) {
    this.items = items;
    this.web = web;
    this.log = log;
    this.reportMs = reportSeconds * 1000;
    this.writers = new Map();
    this.clients = [];
    this.stopped = false;
    this.received = 0;
    this.written = 0;
    this.lost = 0;
    this.backlog = 0;
    this.reconnects = 0;
    this.warned = new Set();
    this.waiters = [];
  }

  start() {
    if (!this.items.length) return;
    const byEndpoint = new Map();
    for (const it of this.items) {
      if (!byEndpoint.has(it.endpoint)) byEndpoint.set(it.endpoint, []);
      byEndpoint.get(it.endpoint).push(it);
      this.writers.set(it.point, new PointWriter(it.point, this));
    }
    for (const [endpoint, items] of byEndpoint) {
      const link = { endpoint, items, client: null, session: null, retryMs: kMinRetryMs };
      this.clients.push(link);
      this.connect(link);
    }
    this.timer = setInterval(() => this.report(), this.reportMs);
    this.timer.unref();
    this.log("info", `collector: ${this.items.length} nodes of ${byEndpoint.size} servers`);
  }

  warnOnce(key, text) {
    if (this.warned.has(key)) return;
    this.warned.add(key);
    this.log("warning", text);
  }

  lose(n, why) {
    this.lost += n;
    this.log("warning", `collector: ${n} value(s) lost (${this.lost} in all): ${why}`);
  }

  report() {
    this.log(
      "info",
      `collector: ${this.received} values received, ${this.written} written, ${this.lost} lost, ` +
        `${this.backlog} waiting, ${this.reconnects} reconnections`,
    );
  }

  value(item, dataValue) {
    if (this.stopped) return;
    const status = dataValue.statusCode;
    if (status.hasOverflowBit) this.lose(1, `the server of ${item.point} dropped values from a full queue`);
    if (!status.isGood() && !status.isGoodish?.()) return; // no value to record
    const raw = dataValue.value ? dataValue.value.value : null;
    const v = typeof raw === "boolean" ? (raw ? 1 : 0) : Number(raw);
    if (raw === null || raw === undefined || !Number.isFinite(v)) {
      return this.lose(1, `${item.point}: the value ${JSON.stringify(raw)} is not a number`);
    }
    const ts = dataValue.sourceTimestamp || dataValue.serverTimestamp || new Date();
    const t = ts.getTime() / 1000 + (dataValue.sourcePicoseconds || 0) / 1e12;
    this.received++;
    if (this.backlog >= kMaxBacklog) return this.lose(1, `more than ${kMaxBacklog} values wait for qlweb`);
    this.backlog++;
    this.writers.get(item.point).push(t, v);
  }

  async connect(link) {
    if (this.stopped) return;
    const client = OPCUAClient.create({
      applicationName: "qlopcua collector",
      endpointMustExist: false,
      securityMode: MessageSecurityMode.None,
      securityPolicy: SecurityPolicy.None,
      // This module reconnects by itself: the library gives up at once.
      connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
      keepSessionAlive: true,
      requestedSessionTimeout: 60000,
    });
    link.client = client;
    let down = false;
    const lost = () => {
      if (down || this.stopped) return;
      down = true;
      this.log("warning", `collector: lost ${link.endpoint}; connecting again`);
      this.reconnects++;
      this.teardown(link).finally(() => this.retry(link));
    };
    client.on("connection_lost", lost);
    client.on("close", lost);
    try {
      await client.connect(link.endpoint);
      const session = await client.createSession();
      link.session = session;
      session.on("session_closed", lost);
      session.on("keepalive_failure", lost);
      const fastest = Math.min(...link.items.map((i) => i.sampling));
      const sub = ClientSubscription.create(session, {
        requestedPublishingInterval: Math.max(fastest, 10),
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1,
      });
      link.subscription = sub;
      // Subscribed means the server made every monitored item: changes from then on arrive.
      await new Promise((resolve, reject) => {
        sub.once("started", resolve);
        sub.once("error", reject);
      });
      for (const item of link.items) {
        let mi;
        try {
          mi = await sub.monitor(
            { nodeId: coerceNodeId(item.node), attributeId: AttributeIds.Value },
            { samplingInterval: item.sampling, discardOldest: true, queueSize: item.queue },
            TimestampsToReturn.Both,
          );
        } catch (e) {
          // One node the server does not have leaves the others collected.
          this.warnOnce(`node-${item.point}`, `collector: ${item.node} at ${link.endpoint}: ${e.message}`);
          continue;
        }
        mi.on("changed", (dv) => this.value(item, dv));
        mi.on("err", (e) => this.warnOnce(`node-${item.point}`, `collector: ${item.node} at ${link.endpoint}: ${e}`));
        if (mi.statusCode && mi.statusCode.isNotGood && mi.statusCode.isNotGood()) {
          this.warnOnce(`node-${item.point}`, `collector: ${item.node} at ${link.endpoint}: ${mi.statusCode.toString()}`);
        }
      }
      link.retryMs = kMinRetryMs;
      this.warned.delete(`connect-${link.endpoint}`);
      this.log("info", `collector: subscribed to ${link.items.length} nodes of ${link.endpoint}`);
    } catch (e) {
      this.warnOnce(`connect-${link.endpoint}`, `collector: cannot reach ${link.endpoint}: ${e.message}`);
      if (!down) {
        down = true;
        await this.teardown(link);
        this.retry(link);
      }
    }
  }

  retry(link) {
    if (this.stopped) return;
    const wait = link.retryMs;
    link.retryMs = Math.min(link.retryMs * 2, kMaxRetryMs);
    setTimeout(() => this.connect(link), wait).unref();
  }

  async teardown(link) {
    const { client, session } = link;
    link.client = link.session = link.subscription = null;
    try {
      if (session) await Promise.race([session.close(false), new Promise((r) => setTimeout(r, 500))]);
    } catch {}
    try {
      if (client) await Promise.race([client.disconnect(), new Promise((r) => setTimeout(r, 500))]);
    } catch {}
  }

  drained() {
    if (this.backlog === 0) {
      for (const w of this.waiters.splice(0)) w();
    }
  }

  async stop() {
    if (!this.items.length) return;
    clearInterval(this.timer);
    for (const link of this.clients) {
      const l = link;
      l.stopping = true;
    }
    // What came in is written before the stop, for at most a few seconds.
    if (this.backlog > 0) {
      await Promise.race([
        new Promise((r) => this.waiters.push(r)),
        new Promise((r) => setTimeout(r, 5000)),
      ]);
    }
    this.stopped = true;
    await Promise.all(this.clients.map((l) => this.teardown(l)));
    if (this.backlog > 0) this.lose(this.backlog, "qlopcua stopped before they were written");
    this.report();
  }
}

module.exports = { Collector, checkCollect };
