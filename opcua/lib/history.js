// HistoryRead for the points: raw reads with and without bounds, processed reads computed by
// the historian, values at times. Every answer is read from qlweb as it is asked for; a long
// raw or processed read is cut at numValuesPerNode (or kMaxValuesPerReply) and continues from
// a continuation point that holds where the next reply starts, never the values themselves.
//
// 1. A continuation point is valid for the session that got it, once: the next reply either
//    finishes the read or hands out a new one.
// 2. A raw read resumes at (t, skip): the time of the last value returned and how many values
//    at exactly that time were returned, so values that share a time are neither lost nor
//    repeated.
"use strict";

const crypto = require("node:crypto");
const {
  StatusCodes,
  StatusCode,
  extraStatusCodeBits,
  DataValue,
  DataType,
  HistoryData,
  HistoryReadResult,
  ReadRawModifiedDetails,
  ReadProcessedDetails,
  ReadAtTimeDetails,
  ObjectIds,
  resolveNodeId,
} = require("node-opcua");

const kMaxValuesPerReply = 10000; // when the client sets no numValuesPerNode
const kMaxAtTimes = 1000; // qlweb's limit of times per request
const kMaxContinuationPoints = 1000; // over all sessions
const kSessionContinuationPoints = 100; // of one session, as the server's capabilities say
const kContinuationLifeMs = 10 * 60 * 1000;
const kRawFetchSlack = 1; // one more value than a reply holds tells whether more follow
const kFarFuture = 4294967295; // the last time a data file can hold

// The aggregates that the historian computes, by the node id of the aggregate function, with
// the column of qlweb's processed read that answers it.
const kAggregates = new Map([
  [ObjectIds.AggregateFunction_Interpolative, { name: "Interpolative", column: "start" }],
  [ObjectIds.AggregateFunction_Average, { name: "Average", column: "mean" }],
  [ObjectIds.AggregateFunction_TimeAverage, { name: "TimeAverage", column: "twa" }],
  [ObjectIds.AggregateFunction_Minimum, { name: "Minimum", column: "min" }],
  [ObjectIds.AggregateFunction_Maximum, { name: "Maximum", column: "max" }],
  [ObjectIds.AggregateFunction_Count, { name: "Count", column: "count" }],
  [ObjectIds.AggregateFunction_Start, { name: "Start", column: "first" }],
  [ObjectIds.AggregateFunction_End, { name: "End", column: "last" }],
]);

// A Date of the wire (with its picoseconds when the decoder kept them) as epoch seconds; null
// for the "not specified" time (the minimum DateTime).
function seconds(date) {
  if (!date || !(date instanceof Date)) return null;
  const ms = date.getTime();
  if (!Number.isFinite(ms) || ms <= Date.UTC(1601, 0, 2)) return null;
  return ms / 1000 + (date.picoseconds || 0) / 1e12;
}

function dataValue(t, v, statusCode, serverTime) {
  const ms = Math.floor(t * 1000);
  const pico = Math.round((t * 1000 - ms) * 1e9);
  const dv = new DataValue({
    value: v === null ? undefined : { dataType: DataType.Double, value: v },
    statusCode,
    sourceTimestamp: new Date(ms),
    sourcePicoseconds: pico,
  });
  if (serverTime) dv.serverTimestamp = serverTime;
  return dv;
}

// A status code with the historian's info bits (names of extraStatusCodeBits).
function withBits(code, ...names) {
  return StatusCode.makeStatusCode(code, names.reduce((b, n) => b | extraStatusCodeBits[n], 0));
}

class ContinuationPoints {
  constructor() {
    this.points = new Map(); // hex -> {session, state, at}
  }
  // A new point of `session`, or null when the session or the server holds as many as it may
  // (a point handed out is never taken back for another's).
  add(session, state) {
    const now = Date.now();
    for (const [k, e] of this.points) {
      if (now - e.at > kContinuationLifeMs) this.points.delete(k);
      else break;
    }
    let held = 0;
    for (const e of this.points.values()) if (e.session === session) held++;
    if (held >= kSessionContinuationPoints || this.points.size >= kMaxContinuationPoints) return null;
    const key = crypto.randomBytes(16);
    this.points.set(key.toString("hex"), { session, state, at: now });
    return key;
  }
  // The points of a session that closed go with it.
  dropSession(session) {
    for (const [k, e] of this.points) if (e.session === session) this.points.delete(k);
  }
  // The state of a continuation point handed to `session`, taken out; null when unknown.
  take(session, key) {
    const hex = Buffer.from(key).toString("hex");
    const e = this.points.get(hex);
    if (!e || e.session !== session) return null;
    this.points.delete(hex);
    return e.state;
  }
}

class History {
  constructor(web) {
    this.web = web;
    this.continuations = new ContinuationPoints();
  }

  // The HistoryReadResult of one node; `point` is the recorded point's name.
  async read(context, point, details, continuationData) {
    try {
      return await this.readOrThrow(context, point, details, continuationData);
    } catch (e) {
      if (e.statusCode) return new HistoryReadResult({ statusCode: e.statusCode });
      const code =
        e.status === 404 ? StatusCodes.BadNodeIdUnknown : StatusCodes.BadDataUnavailable;
      return new HistoryReadResult({ statusCode: code });
    }
  }

  async readOrThrow(context, point, details, continuationData) {
    const session = context && context.session ? context.session : null;
    const cp = continuationData && continuationData.continuationPoint;
    let state = null;
    if (cp && cp.length) {
      state = this.continuations.take(session, cp);
      // A point of another node, or of another kind of read, is not this read's.
      const kind =
        details instanceof ReadProcessedDetails ? "processed"
          : details instanceof ReadRawModifiedDetails ? "raw" : "other";
      const release = continuationData.releaseContinuationPoints;
      if (!state || state.point !== point || (!release && state.kind !== kind)) {
        return new HistoryReadResult({ statusCode: StatusCodes.BadContinuationPointInvalid });
      }
      if (continuationData.releaseContinuationPoints) {
        return new HistoryReadResult({ statusCode: StatusCodes.Good });
      }
    } else if (continuationData && continuationData.releaseContinuationPoints) {
      return new HistoryReadResult({ statusCode: StatusCodes.Good });
    }
    if (details instanceof ReadRawModifiedDetails) return this.raw(session, point, details, state);
    if (details instanceof ReadProcessedDetails) {
      return this.processed(session, point, details, state);
    }
    if (details instanceof ReadAtTimeDetails) return this.atTime(session, point, details, state);
    return new HistoryReadResult({ statusCode: StatusCodes.BadHistoryOperationUnsupported });
  }

  reply(session, values, state, empty) {
    const result = {
      statusCode: empty ? StatusCodes.GoodNoData : StatusCodes.Good,
      historyData: new HistoryData({ dataValues: values }),
    };
    if (state) {
      const key = this.continuations.add(session, state);
      if (!key) return new HistoryReadResult({ statusCode: StatusCodes.BadNoContinuationPoints });
      result.continuationPoint = key;
      result.statusCode = StatusCodes.Good;
    }
    return new HistoryReadResult(result);
  }

  async raw(session, point, d, state) {
    if (!state) {
      if (d.isReadModified) throw { statusCode: StatusCodes.BadHistoryOperationUnsupported };
      let t0 = seconds(d.startTime);
      let t1 = seconds(d.endTime);
      const max = d.numValuesPerNode || 0;
      if (t0 === null && t1 === null) throw { statusCode: StatusCodes.BadInvalidTimestampArgument };
      if ((t0 === null || t1 === null) && max === 0) {
        throw { statusCode: StatusCodes.BadInvalidTimestampArgument };
      }
      // Newest first (end before start, or only an end) is not read by this server.
      if (t0 === null || (t1 !== null && t1 < t0)) {
        throw { statusCode: StatusCodes.BadHistoryOperationUnsupported };
      }
      if (t1 === null) t1 = kFarFuture;
      // Nothing is stored before 1970: a range that starts earlier starts there.
      t0 = Math.max(t0, 0);
      t1 = Math.max(t1, 0);
      state = {
        kind: "raw",
        point,
        t0,
        t1,
        from: t0,
        skip: 0,
        max,
        bounds: !!d.returnBounds,
        startBound: !!d.returnBounds,
        sent: 0,
      };
    }
    const limit = state.max > 0 ? state.max : kMaxValuesPerReply;
    const values = [];
    let more = false;
    if (state.startBound) {
      // The value at or before the start; one exactly at the start comes with the range.
      const b = await this.startBound(point, state.t0);
      if (b) values.push(b);
      state.startBound = false;
    }
    const rows = [];
    let skip = state.skip;
    const want = limit - values.length + kRawFetchSlack;
    if (want > kRawFetchSlack && state.from < state.t1) {
      // [start, end): a value at the end time is the end bound, not part of the range.
      await this.web.range(point, state.from, state.t1, "exact", (r) => {
        if (r.t >= state.t1) return false;
        if (skip > 0 && r.t === state.from) {
          skip--;
          return true;
        }
        rows.push(r);
        return rows.length < want;
      });
    } else if (want <= kRawFetchSlack) {
      more = true; // the bound alone filled this reply
    }
    if (rows.length > limit - values.length) {
      rows.length = limit - values.length;
      more = true;
    }
    for (const r of rows) values.push(dataValue(r.t, r.v, StatusCodes.Good));
    if (rows.length) {
      const last = rows[rows.length - 1].t;
      const same = rows.filter((r) => r.t === last).length;
      state.skip = last === state.from ? state.skip + same : same;
      state.from = last;
    }
    if (!more && state.bounds) {
      if (values.length < limit) {
        values.push(await this.endBound(point, state.t1));
        state.bounds = false;
      } else {
        more = true;
      }
    }
    state.sent += values.length;
    const empty = !more && state.sent === 0;
    return this.reply(session, values, more ? state : null, empty);
  }

  // The start bound: the last value before t with its own time when none lies at t (null then:
  // the range read returns it), BadBoundNotFound at t when there is none at all.
  async startBound(point, t) {
    const [at] = await this.web.at(point, [t]);
    if (!at || at.v === null) return dataValue(t, null, StatusCodes.BadBoundNotFound);
    if (at.st === t) return null;
    return dataValue(at.st !== undefined && at.st !== null ? at.st : t, at.v, StatusCodes.Good);
  }

  // The end bound: the first value at or after t, BadBoundNotFound at t when there is none.
  async endBound(point, t) {
    let found = null;
    await this.web.range(point, t, kFarFuture, "exact", (r) => {
      found = r;
      return false;
    });
    if (!found) return dataValue(t, null, StatusCodes.BadBoundNotFound);
    return dataValue(found.t, found.v, StatusCodes.Good);
  }

  async processed(session, point, d, state) {
    if (!state) {
      const agg = d.aggregateType && d.aggregateType[0] ? resolveNodeId(d.aggregateType[0]) : null;
      const method = agg && agg.namespace === 0 ? kAggregates.get(agg.value) : undefined;
      if (!method) throw { statusCode: StatusCodes.BadAggregateNotSupported };
      const t0 = seconds(d.startTime);
      const t1 = seconds(d.endTime);
      if (t0 === null || t1 === null) throw { statusCode: StatusCodes.BadInvalidTimestampArgument };
      if (t1 < t0) throw { statusCode: StatusCodes.BadHistoryOperationUnsupported };
      if (t1 === t0 || t0 < 0) throw { statusCode: StatusCodes.BadInvalidTimestampArgument };
      const interval = d.processingInterval > 0 ? d.processingInterval / 1000 : t1 - t0;
      const full = Math.floor((t1 - t0) / interval + 1e-9);
      const count = full + ((t1 - (t0 + full * interval)) > 1e-9 ? 1 : 0);
      state = { kind: "processed", point, t0, t1, interval, count, next: 0, method };
    }
    const values = [];
    const endOfFull = Math.min(state.count, state.next + kMaxValuesPerReply);
    const lastPartial = t => t + state.interval > state.t1 + 1e-9;
    // Whole intervals in one processed read, the last partial one (if any) in its own.
    let k = state.next;
    let fullEnd = endOfFull;
    if (fullEnd > 0 && lastPartial(state.t0 + (fullEnd - 1) * state.interval)) fullEnd--;
    if (fullEnd > k) {
      const from = state.t0 + k * state.interval;
      await this.web.processed(point, from, state.interval, fullEnd - k, (row) => {
        values.push(this.aggregateValue(state.method, state.t0 + k * state.interval, row, false));
        k++;
        return true;
      });
    }
    if (k < endOfFull) {
      const from = state.t0 + k * state.interval;
      await this.web.processed(point, from, state.t1 - from, 1, (row) => {
        values.push(this.aggregateValue(state.method, from, row, true));
        return true;
      });
      k++;
    }
    state.next = k;
    const more = state.next < state.count;
    return this.reply(session, values, more ? state : null, false);
  }

  aggregateValue(method, t, row, partial) {
    const v = row[method.column];
    const bits = [method.column === "start" ? "HistorianInterpolated" : "HistorianCalculated"];
    if (partial) bits.push("HistorianPartial");
    // A count is a value also where no sample lies: 0.
    if (method.column === "count") return dataValue(t, v || 0, withBits(StatusCodes.Good, ...bits));
    if (v === null) return dataValue(t, null, StatusCodes.BadNoData);
    return dataValue(t, v, withBits(StatusCodes.Good, ...bits));
  }

  async atTime(session, point, d, state) {
    const times = (d.reqTimes || []).map(seconds);
    if (!times.length) return this.reply(session, [], null, true);
    if (times.some((t) => t === null)) throw { statusCode: StatusCodes.BadInvalidTimestampArgument };
    const values = [];
    for (let i = 0; i < times.length; i += kMaxAtTimes) {
      // Before 1970 nothing is in force; qlweb is not asked about such times.
      const part = times.slice(i, i + kMaxAtTimes);
      const asked = part.filter((t) => t >= 0);
      // qlweb answers in time order; the client's order is kept.
      const answer = asked.length ? await this.web.at(point, asked) : [];
      const byTime = new Map(answer.map((a) => [a.t, a]));
      for (const t of part) {
        const a = byTime.get(Number(String(t)));
        if (!a || a.v === null) {
          values.push(dataValue(t, null, StatusCodes.BadNoData));
        } else if (a.st !== undefined && a.st === t) {
          values.push(dataValue(t, a.v, StatusCodes.Good));
        } else {
          // Stepped: the value in force, at the time asked for, marked interpolated.
          values.push(dataValue(t, a.v, withBits(StatusCodes.Good, "HistorianInterpolated")));
        }
      }
    }
    return this.reply(session, values, null, false);
  }
}

module.exports = { History, kAggregates, kMaxValuesPerReply, seconds };
