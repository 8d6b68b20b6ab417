// qlopcua's server against node-opcua's own client over a real node: browse, read, HistoryRead
// raw (continuation points over more values than one reply holds, bounds), processed reads
// beside qlweb's and qlquery's answers for the same intervals, ReadAtTime, and each error.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  StatusCodes,
  HistoryReadRequest,
  ReadRawModifiedDetails,
  ReadProcessedDetails,
  ReadAtTimeDetails,
  ReadEventDetails,
  TimestampsToReturn,
  ObjectIds,
  resolveNodeId,
} = require("node-opcua-client");
const { Node, writeDayFile } = require("./node");

const A = "Qo_Flow_01"; // 25,000 samples, 0.1 s apart, value i
const B = "Qo_Level_02"; // 20 samples 1 s apart, a gap of 30 s, 20 more
const kN = 25000;
const now = Math.floor(Date.now() / 1000);
const tA = now - 4000;
const tB = now - 3000;
const bTimes = [...Array(40).keys()].map((i) => tB + i + (i >= 20 ? 30 : 0));

let node;
let client;
let session;

const date = (t) => {
  const d = new Date(Math.round(t * 1000));
  return d;
};
const secondsOf = (dv) => dv.sourceTimestamp.getTime() / 1000 + (dv.sourcePicoseconds || 0) / 1e12;
const near = (a, b) => Math.abs(a - b) < 1e-6;

async function historyRead(details, nodes, release = false) {
  const r = await session.historyRead(
    new HistoryReadRequest({
      historyReadDetails: details,
      nodesToRead: nodes,
      timestampsToReturn: TimestampsToReturn.Source,
      releaseContinuationPoints: release,
    }),
  );
  return r.results;
}

const raw = (t0, t1, opts = {}) =>
  new ReadRawModifiedDetails({
    startTime: t0 === null ? null : date(t0),
    endTime: t1 === null ? null : date(t1),
    numValuesPerNode: opts.num || 0,
    returnBounds: !!opts.bounds,
    isReadModified: !!opts.modified,
  });

test.before(async () => {
  node = new Node();
  await node.start({
    points: [
      { name: A, description: "Cooling water flow", unit: "m3/h", low: 0, high: 500 },
      { name: B, description: "Tank level", unit: "%", gap: 5 },
    ],
    before: (n) => {
      writeDayFile(n.histories, A, tA, 0.1, kN);
      writeDayFile(n.histories, B, tB, 1, 40, (i) => [3, 1, 4, 1, 5, 9, 2, 6][i % 8] + i);
      // B's times with the gap: rewrite it with the real times.
      require("node:fs").rmSync(require("node:path").join(n.histories, B), { recursive: true });
      for (let i = 0; i < 40; i++) {
        writeDayFile(n.histories, B, bTimes[i], 1, 1, () => [3, 1, 4, 1, 5, 9, 2, 6][i % 8] + i);
      }
    },
  });
  await node.startOpcua();
  client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 } });
  await client.connect(node.endpoint);
  session = await client.createSession();
});

test.after(async () => {
  if (session) await session.close();
  if (client) await client.disconnect();
  if (node) await node.remove();
});

test("browses the points with description, unit and range, and reads the newest value", async () => {
  const points = await session.browse({
    nodeId: "ns=1;s=Points",
    browseDirection: BrowseDirection.Forward,
    resultMask: 63,
  });
  const names = points.references.map((r) => r.browseName.name);
  assert.ok(names.includes(A) && names.includes(B), names.join(","));
  const desc = await session.read({ nodeId: `ns=1;s=${A}`, attributeId: AttributeIds.Description });
  assert.equal(desc.value.value.text, "Cooling water flow");
  const props = await session.browse(`ns=1;s=${A}`);
  const eu = props.references.find((r) => r.browseName.name === "EngineeringUnits");
  assert.ok(eu, "EngineeringUnits");
  const euValue = await session.read({ nodeId: eu.nodeId, attributeId: AttributeIds.Value });
  assert.equal(euValue.value.value.displayName.text, "m3/h");
  const range = props.references.find((r) => r.browseName.name === "EURange");
  const rv = await session.read({ nodeId: range.nodeId, attributeId: AttributeIds.Value });
  assert.deepEqual([rv.value.value.low, rv.value.value.high], [0, 500]);
  const hist = await session.read({ nodeId: `ns=1;s=${A}`, attributeId: AttributeIds.Historizing });
  assert.equal(hist.value.value, true);
  // The unit and the range are the configuration's: no client changes them.
  for (const [ref, value] of [[eu, euValue], [range, rv]]) {
    const [code] = await session.write([
      { nodeId: ref.nodeId, attributeId: AttributeIds.Value, value: { value: value.value } },
    ]);
    assert.equal(code.value, StatusCodes.BadNotWritable.value, `${ref.browseName.name}: ${code}`);
  }
  const after = await session.read({ nodeId: range.nodeId, attributeId: AttributeIds.Value });
  assert.deepEqual([after.value.value.low, after.value.value.high], [0, 500]);

  const newest = (await node.web.point(A)).newest;
  const value = await session.read({ nodeId: `ns=1;s=${A}`, attributeId: AttributeIds.Value });
  assert.equal(value.statusCode.value, StatusCodes.Good.value);
  assert.equal(value.value.value, newest.v);
  assert.ok(near(secondsOf(value), newest.t));
});

test("raw reads page through continuation points over more values than one reply holds", async () => {
  const t0 = tA + 10; // sample 100
  const t1 = tA + 2400; // sample 24,000, not included: the end is open
  const got = [];
  let cp = null;
  let replies = 0;
  do {
    const [r] = await historyRead(raw(t0, t1, { num: 1000 }), [
      { nodeId: `ns=1;s=${A}`, continuationPoint: cp },
    ]);
    assert.equal(r.statusCode.value, StatusCodes.Good.value, r.statusCode.toString());
    assert.ok(r.historyData.dataValues.length <= 1000);
    got.push(...r.historyData.dataValues);
    cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
    replies++;
  } while (cp);
  assert.equal(replies, 24);
  assert.equal(got.length, 23900);
  // Every value once, in order, as qlweb's exact range has them.
  const expect = [];
  await node.web.range(A, t0, t1, "exact", (row) => {
    if (row.t < t1) expect.push(row);
    return true;
  });
  assert.equal(expect.length, got.length);
  for (let i = 0; i < got.length; i += 997) {
    assert.equal(got[i].value.value, expect[i].v);
    assert.ok(near(secondsOf(got[i]), expect[i].t), `${secondsOf(got[i])} vs ${expect[i].t}`);
  }
  assert.equal(got[got.length - 1].value.value, 23999);
  assert.equal(got[0].statusCode.value, StatusCodes.Good.value);

  // A continuation point released before its end is gone; a made-up one is refused.
  const [first] = await historyRead(raw(t0, t1, { num: 10 }), [{ nodeId: `ns=1;s=${A}` }]);
  const [released] = await historyRead(raw(t0, t1, { num: 10 }), [
    { nodeId: `ns=1;s=${A}`, continuationPoint: first.continuationPoint },
  ], true);
  assert.equal(released.statusCode.value, StatusCodes.Good.value);
  const [again] = await historyRead(raw(t0, t1, { num: 10 }), [
    { nodeId: `ns=1;s=${A}`, continuationPoint: first.continuationPoint },
  ]);
  assert.equal(again.statusCode.value, StatusCodes.BadContinuationPointInvalid.value);

  // A session holds at most 100 points: the next read that would need one is refused, and
  // none handed out goes; released, they make room again.
  // The nodes of one request are read side by side: which one is refused is not fixed.
  const nodes = Array(101).fill({ nodeId: `ns=1;s=${A}` });
  const held = await historyRead(raw(t0, t1, { num: 1 }), nodes);
  const granted = held.filter((r) => r.continuationPoint && r.continuationPoint.length);
  const refused = held.filter((r) => r.statusCode.value === StatusCodes.BadNoContinuationPoints.value);
  const [kept] = await historyRead(raw(t0, t1, { num: 1 }), [
    { nodeId: `ns=1;s=${A}`, continuationPoint: granted[0].continuationPoint },
  ]);
  await historyRead(raw(t0, t1, { num: 1 }), [
    ...granted.slice(1).map((r) => ({ nodeId: `ns=1;s=${A}`, continuationPoint: r.continuationPoint })),
    ...(kept.continuationPoint ? [{ nodeId: `ns=1;s=${A}`, continuationPoint: kept.continuationPoint }] : []),
  ], true);
  assert.equal(granted.length, 100);
  assert.equal(refused.length, 1, held.map((r) => r.statusCode.toString()).join());
  assert.equal(kept.statusCode.value, StatusCodes.Good.value, kept.statusCode.toString());
  const [room] = await historyRead(raw(t0, t1, { num: 1 }), [{ nodeId: `ns=1;s=${A}` }]);
  assert.ok(room.continuationPoint && room.continuationPoint.length, room.statusCode.toString());
  await historyRead(raw(t0, t1, { num: 1 }), [
    { nodeId: `ns=1;s=${A}`, continuationPoint: room.continuationPoint },
  ], true);
});

test("raw reads with bounds mark the values around the range", async () => {
  // Between samples: the start bound is the sample before with its own time, the end bound the
  // first one after the end.
  const [r] = await historyRead(raw(tB + 2.5, tB + 5.5, { bounds: true }), [{ nodeId: `ns=1;s=${B}` }]);
  const dv = r.historyData.dataValues;
  assert.deepEqual(dv.map(secondsOf), [tB + 2, tB + 3, tB + 4, tB + 5, tB + 6]);
  assert.ok(dv.every((d) => d.statusCode.value === StatusCodes.Good.value));
  // On samples: the sample at the start is the start bound, the one at the end the end bound.
  const [on] = await historyRead(raw(tB + 2, tB + 4, { bounds: true }), [{ nodeId: `ns=1;s=${B}` }]);
  assert.deepEqual(on.historyData.dataValues.map(secondsOf), [tB + 2, tB + 3, tB + 4]);
  const [plain] = await historyRead(raw(tB + 2, tB + 4), [{ nodeId: `ns=1;s=${B}` }]);
  assert.deepEqual(plain.historyData.dataValues.map(secondsOf), [tB + 2, tB + 3]);
  // Before the first sample there is no start bound; after the last none at the end.
  const [early] = await historyRead(raw(tB - 100, tB + 1, { bounds: true }), [{ nodeId: `ns=1;s=${B}` }]);
  const e = early.historyData.dataValues;
  assert.equal(e[0].statusCode.value, StatusCodes.BadBoundNotFound.value);
  assert.ok(near(secondsOf(e[0]), tB - 100));
  assert.equal(e[1].value.value, 3);
  // Bounds count against numValuesPerNode and continue like values.
  const got = [];
  let cp = null;
  do {
    const [p] = await historyRead(raw(tB + 2.5, tB + 5.5, { bounds: true, num: 2 }), [
      { nodeId: `ns=1;s=${B}`, continuationPoint: cp },
    ]);
    got.push(...p.historyData.dataValues);
    cp = p.continuationPoint && p.continuationPoint.length ? p.continuationPoint : null;
  } while (cp);
  assert.deepEqual(got.map(secondsOf), [tB + 2, tB + 3, tB + 4, tB + 5, tB + 6]);
  // Inside the gap, without bounds: no values, GoodNoData.
  const [none] = await historyRead(raw(tB + 25, tB + 40), [{ nodeId: `ns=1;s=${B}` }]);
  assert.equal(none.statusCode.value, StatusCodes.GoodNoData.value);
  assert.equal(none.historyData.dataValues.length, 0);
});

const kAggregateColumns = [
  ["AggregateFunction_Interpolative", "start"],
  ["AggregateFunction_Average", "mean"],
  ["AggregateFunction_TimeAverage", "twa"],
  ["AggregateFunction_Minimum", "min"],
  ["AggregateFunction_Maximum", "max"],
  ["AggregateFunction_Count", "count"],
  ["AggregateFunction_Start", "first"],
  ["AggregateFunction_End", "last"],
];

test("processed reads answer what the historian computes for the same intervals", async () => {
  const t0 = tB - 10;
  const t1 = tB + 80; // 9 intervals of 10 s: before the data, in it, in the gap, after it
  const rows = [];
  await node.web.processed(B, t0, 10, 9, (r) => {
    rows.push(r);
    return true;
  });
  assert.equal(rows.length, 9);
  // qlquery's intervals for the same range say the same as qlweb.
  const csv = node.qlquery(["intervals", B, "--from", String(t0), "--to", String(t1), "--step", "10"]);
  const lines = csv.trim().split("\n").slice(1);
  assert.equal(lines.length, 9);
  for (const [fn, column] of kAggregateColumns) {
    const [r] = await historyRead(
      new ReadProcessedDetails({
        startTime: date(t0),
        endTime: date(t1),
        processingInterval: 10000,
        aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        aggregateType: [resolveNodeId(ObjectIds[fn])],
      }),
      [{ nodeId: `ns=1;s=${B}` }],
    );
    assert.equal(r.statusCode.value, StatusCodes.Good.value, `${fn}: ${r.statusCode}`);
    const dv = r.historyData.dataValues;
    assert.equal(dv.length, 9, fn);
    dv.forEach((d, k) => {
      assert.ok(near(secondsOf(d), t0 + 10 * k), `${fn} interval ${k} time`);
      const want = rows[k][column];
      if (column === "count") {
        assert.equal(d.value.value, want, `${fn} ${k}`);
        assert.equal(d.statusCode.value & 0xffff0000, 0, `${fn} ${k} good`);
      } else if (want === null) {
        assert.equal(d.statusCode.value, StatusCodes.BadNoData.value, `${fn} ${k}: ${d.statusCode}`);
      } else {
        assert.equal(d.statusCode.value & 0xffff0000, 0, `${fn} ${k}: ${d.statusCode}`);
        assert.ok(near(d.value.value, want), `${fn} ${k}: ${d.value.value} vs ${want}`);
      }
    });
  }
  // qlquery's intervals say the same: its columns by name.
  const header = csv.trim().split("\n")[0].split(",");
  const qq = lines.map((l) => Object.fromEntries(l.split(",").map((c, i) => [header[i], c])));
  const qqColumn = { start: "start_v", mean: "mean", twa: "twa", min: "min", max: "max", count: "count", first: "first", last: "last" };
  rows.forEach((row, k) => {
    assert.ok(near(Number(qq[k].start), row.t), `qlquery interval ${k} starts with qlweb's`);
    for (const [column, name] of Object.entries(qqColumn)) {
      const want = row[column];
      const cell = qq[k][name];
      if (want === null) assert.equal(cell, "", `qlquery ${name} ${k}`);
      else assert.ok(near(Number(cell), want), `qlquery ${name} ${k}: ${cell} vs ${want}`);
    }
  });
});

test("processed reads page long answers and mark a partial last interval", async () => {
  const t0 = tA;
  const t1 = tA + 2000.5; // 2001 intervals of 1 s, the last one half long
  const got = [];
  let cp = null;
  let replies = 0;
  do {
    const [r] = await historyRead(
      new ReadProcessedDetails({
        startTime: date(t0),
        endTime: date(t1),
        processingInterval: 1000,
        aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Count)],
      }),
      [{ nodeId: `ns=1;s=${A}`, continuationPoint: cp }],
    );
    got.push(...r.historyData.dataValues);
    cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
    replies++;
  } while (cp);
  assert.equal(got.length, 2001);
  assert.ok(got.slice(0, 2000).every((d) => d.value.value === 10));
  assert.equal(got[2000].value.value, 5);
  assert.ok(got[2000].statusCode.value & 0x4, "partial");
});

test("ReadAtTime gives the value in force at each time, in the order asked", async () => {
  const times = [tB + 3, tB + 2.5, tB - 50, tB + 30];
  const [r] = await historyRead(
    new ReadAtTimeDetails({ reqTimes: times.map(date), useSimpleBounds: true }),
    [{ nodeId: `ns=1;s=${B}` }],
  );
  const dv = r.historyData.dataValues;
  assert.equal(dv.length, 4);
  assert.deepEqual(dv.map(secondsOf).map((t) => Math.round(t * 10) / 10), times);
  assert.equal(dv[0].value.value, 4); // the sample at tB + 3: [3,1,4,..][3] + 3
  assert.equal(dv[0].statusCode.value, StatusCodes.Good.value);
  assert.equal(dv[1].value.value, 6); // in force at tB + 2.5: the sample at tB + 2
  assert.ok(dv[1].statusCode.value & 0x2, "interpolated");
  assert.equal(dv[2].statusCode.value, StatusCodes.BadNoData.value); // before the first sample
  assert.equal(dv[3].value.value, 1 + 19); // the sample at tB + 19, held through the gap

  // More times than one of qlweb's queries holds: every one answered, in the order asked.
  const many = [...Array(1500).keys()].map((i) => tA + (24999 - i) * 0.1 + 0.05);
  const [m] = await historyRead(
    new ReadAtTimeDetails({ reqTimes: many.map(date), useSimpleBounds: true }),
    [{ nodeId: `ns=1;s=${A}` }],
  );
  assert.equal(m.statusCode.value, StatusCodes.Good.value, m.statusCode.toString());
  assert.equal(m.historyData.dataValues.length, many.length);
  for (const k of [0, 700, 1499]) assert.equal(m.historyData.dataValues[k].value.value, 24999 - k);
});

test("errors come back in the standard's codes", async () => {
  const cases = [
    ["unknown node", raw(tB, tB + 10), "ns=1;s=NoSuchPoint", StatusCodes.BadNodeIdUnknown],
    ["no times", raw(null, null), `ns=1;s=${B}`, StatusCodes.BadInvalidTimestampArgument],
    ["one time, no count", raw(tB, null), `ns=1;s=${B}`, StatusCodes.BadInvalidTimestampArgument],
    ["modified values", raw(tB, tB + 10, { modified: true }), `ns=1;s=${B}`, StatusCodes.BadHistoryOperationUnsupported],
    ["newest first", raw(tB + 10, tB), `ns=1;s=${B}`, StatusCodes.BadHistoryOperationUnsupported],
    ["events", new ReadEventDetails({ startTime: date(tB), endTime: date(tB + 10) }), `ns=1;s=${B}`, StatusCodes.BadHistoryOperationUnsupported],
    [
      "an aggregate the historian does not compute",
      new ReadProcessedDetails({
        startTime: date(tB),
        endTime: date(tB + 10),
        processingInterval: 1000,
        aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Range)],
      }),
      `ns=1;s=${B}`,
      StatusCodes.BadAggregateNotSupported,
    ],
    [
      "a processed read that ends before it starts",
      new ReadProcessedDetails({
        startTime: date(tB + 10),
        endTime: date(tB + 10),
        processingInterval: 1000,
        aggregateConfiguration: { useServerCapabilitiesDefaults: true },
        aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Count)],
      }),
      `ns=1;s=${B}`,
      StatusCodes.BadInvalidTimestampArgument,
    ],
  ];
  for (const [what, details, nodeId, code] of cases) {
    const [r] = await historyRead(details, [{ nodeId }]);
    assert.equal(r.statusCode.value, code.value, `${what}: ${r.statusCode.toString()}`);
  }
  const [bad] = await historyRead(raw(tB, tB + 10), [
    { nodeId: `ns=1;s=${B}`, continuationPoint: Buffer.from("not one of ours") },
  ]);
  assert.equal(bad.statusCode.value, StatusCodes.BadContinuationPointInvalid.value);
  // A raw read's continuation point is no processed read's.
  const [open] = await historyRead(raw(tA, tA + 100, { num: 10 }), [{ nodeId: `ns=1;s=${A}` }]);
  assert.ok(open.continuationPoint && open.continuationPoint.length);
  const [other] = await historyRead(
    new ReadProcessedDetails({
      startTime: date(tA),
      endTime: date(tA + 100),
      processingInterval: 1000,
      aggregateConfiguration: { useServerCapabilitiesDefaults: true },
      aggregateType: [resolveNodeId(ObjectIds.AggregateFunction_Average)],
    }),
    [{ nodeId: `ns=1;s=${A}`, continuationPoint: open.continuationPoint }],
  );
  assert.equal(other.statusCode.value, StatusCodes.BadContinuationPointInvalid.value);
  const unknown = await session.read({ nodeId: "ns=1;s=NoSuchPoint", attributeId: AttributeIds.Value });
  assert.equal(unknown.statusCode.value, StatusCodes.BadNodeIdUnknown.value);
});
