// qlopcua beside qlweb over a real node:
// 1. HistoryRead raw of 100,000 values through qlopcua (replies of 10,000 and continuation
//    points), values per second, beside the same range read through qlweb as CSV.
// 2. The collector: value changes of a plant stand-in (node-opcua) carried into the data files,
//    per second and none lost, beside the same number of writes straight through qlweb.
// Usage: bench_opcua [--quick]
"use strict";

const path = require("node:path");
const opcua = path.resolve(__dirname, "../../opcua");
const { Node, writeDayFile, readDataFiles, freePort } = require(path.join(opcua, "test/node.js"));
const {
  OPCUAClient,
  HistoryReadRequest,
  ReadRawModifiedDetails,
  TimestampsToReturn,
  StatusCodes,
} = require(path.join(opcua, "node_modules/node-opcua-client"));
const { OPCUAServer, DataType, nodesets } = require(path.join(opcua, "node_modules/node-opcua"));

const quick = process.argv.includes("--quick");
const kValues = 100000;
const kPoints = 8;
const kChanges = quick ? 300 : 1500; // per point
const A = "Qb_Raw_01";
const collected = [...Array(kPoints).keys()].map((i) => `Qb_Col_${String(i).padStart(2, "0")}`);
const direct = [...Array(kPoints).keys()].map((i) => `Qb_Web_${String(i).padStart(2, "0")}`);

const seconds = () => Number(process.hrtime.bigint()) / 1e9;
const rate = (n, s) => Math.round(n / s);

async function rawThroughOpcua(session, t0, t1) {
  let cp = null;
  let n = 0;
  do {
    const r = await session.historyRead(
      new HistoryReadRequest({
        historyReadDetails: new ReadRawModifiedDetails({ startTime: new Date(t0 * 1000), endTime: new Date(t1 * 1000), numValuesPerNode: 10000 }),
        nodesToRead: [{ nodeId: `ns=1;s=${A}`, continuationPoint: cp }],
        timestampsToReturn: TimestampsToReturn.Source,
      }),
    );
    const res = r.results[0];
    if (res.statusCode.value !== StatusCodes.Good.value) throw new Error(res.statusCode.toString());
    n += res.historyData.dataValues.length;
    cp = res.continuationPoint && res.continuationPoint.length ? res.continuationPoint : null;
  } while (cp);
  return n;
}

async function main() {
  const node = new Node();
  const t0 = Math.floor(Date.now() / 1000) - 3000;
  try {
    await node.start({
      points: [{ name: A }, ...collected.map((name) => ({ name })), ...direct.map((name) => ({ name }))],
      before: (n) => writeDayFile(n.histories, A, t0, 0.01, kValues),
    });
    const plantPort = await freePort();
    const plant = new OPCUAServer({
      port: plantPort,
      host: "127.0.0.1",
      hostname: "127.0.0.1",
      nodeset_filename: [nodesets.standard],
      serverCapabilities: { minSupportedSampleRate: 0 },
    });
    await plant.initialize();
    const ns = plant.engine.addressSpace.getOwnNamespace();
    const vars = collected.map((p, i) =>
      ns.addVariable({ organizedBy: plant.engine.addressSpace.rootFolder.objects, browseName: `V${i}`, nodeId: `s=V${i}`, dataType: "Double", minimumSamplingInterval: 0 }),
    );
    await plant.start();
    const endpoint = `opc.tcp://127.0.0.1:${plantPort}`;
    await node.startOpcua({
      token_file: node.tokenFile,
      collect: collected.map((point, i) => ({ endpoint, node: `ns=1;s=V${i}`, point, sampling_ms: 0, queue: 10000 })),
    });

    // 1. Raw reads.
    const t1 = t0 + kValues * 0.01;
    let s = seconds();
    let webCount = 0;
    await node.web.range(A, t0, t1 - 0.005, "exact", () => {
      webCount++;
      return true;
    });
    const webSeconds = seconds() - s;
    const client = OPCUAClient.create({ endpointMustExist: false });
    await client.connect(node.endpoint);
    const session = await client.createSession();
    await rawThroughOpcua(session, t0, t0 + 10); // warm up
    s = seconds();
    const uaCount = await rawThroughOpcua(session, t0, t1);
    const uaSeconds = seconds() - s;
    await session.close();
    await client.disconnect();
    if (uaCount !== kValues || webCount !== kValues) throw new Error(`read ${uaCount} and ${webCount} values, not ${kValues}`);
    const ua = rate(uaCount, uaSeconds);
    const web = rate(webCount, webSeconds);
    console.log(`HistoryRead raw: ${uaCount} values in ${uaSeconds.toFixed(3)} s through qlopcua, ${webCount} in ${webSeconds.toFixed(3)} s through qlweb`);
    console.log(`| OPC UA HistoryRead raw, ${kValues} values (replies of 10,000) | ${ua} values/s | the same range through qlweb, CSV | ${web} values/s | ${(ua / web).toFixed(2)} | >= 0.10 |`);

    // 2. The collector, beside direct writes through qlweb.
    while (!/subscribed to/.test(node.procs.qlopcua.output())) await new Promise((r) => setTimeout(r, 50));
    const base = Date.now() / 1000;
    s = seconds();
    const last = {};
    for (let k = 0; k < kChanges; k++) {
      const when = new Date(Math.round((base + k * 0.001) * 1000));
      vars.forEach((v, i) => v.setValueFromSource({ dataType: DataType.Double, value: k + i / 100 }, StatusCodes.Good, when));
      if (k % 50 === 49) await new Promise((r) => setImmediate(r));
      last.t = when.getTime() / 1000;
    }
    for (const p of collected) await node.waitRecorded(p, last.t - 1e-6, 120000);
    const colSeconds = seconds() - s;
    s = seconds();
    await Promise.all(
      direct.map(async (p, i) => {
        for (let k = 0; k < kChanges; k++) await node.web.write(p, base + k * 0.001, k + i / 100);
      }),
    );
    for (const p of direct) await node.waitRecorded(p, base + (kChanges - 1) * 0.001 - 1e-6, 120000);
    const webWriteSeconds = seconds() - s;
    const r = await node.web.request("POST", "/api/v1/flush", { auth: true });
    if (r.status !== 200) throw new Error(`flush: ${r.body}`);
    let inFiles = 0;
    for (const p of collected) {
      const times = new Set(readDataFiles(node.histories, p).map(([t]) => Math.round(t * 1000)));
      for (let k = 0; k < kChanges; k++) if (times.has(Math.round((base + k * 0.001) * 1000))) inFiles++;
    }
    await node.stopOpcua();
    await plant.shutdown(0);
    const lost = /(\d+) lost/.exec(node.lastOpcuaOutput.split("\n").filter((l) => /collector: \d+ values/.test(l)).pop() || "");
    const total = kPoints * kChanges;
    console.log(`collector: ${total} changes, ${inFiles} in the data files, the collector counted ${lost ? lost[1] : "?"} lost; ${colSeconds.toFixed(3)} s; direct writes ${webWriteSeconds.toFixed(3)} s`);
    console.log(`| collector, ${kPoints} OPC UA nodes into the data files, ${inFiles} of ${total} changes kept | ${rate(total, colSeconds)} changes/s | the same writes straight through qlweb | ${rate(total, webWriteSeconds)} writes/s | ${(webWriteSeconds / colSeconds).toFixed(2)} | none lost |`);
    if (inFiles !== total) {
      process.exitCode = 1;
      console.log(`collector lost ${total - inFiles} changes`);
    }
  } finally {
    await node.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
