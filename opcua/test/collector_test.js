// The collector against a plant stand-in: an OPC UA server built with node-opcua here, whose
// variables change; qlopcua subscribes and writes every change through qlweb, and the
// historian's data files hold each one, also across a restart of the stand-in.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { OPCUAServer, DataType, StatusCodes, nodesets } = require("node-opcua");
const { Node, readDataFiles, freePort } = require("./node");

const P = ["Qc_Flow_11", "Qc_Pump_12"];
let node;
let plantPort;

// The stand-in: two variables, Flow (Double) and Pump (Int32), changed by the test.
async function startPlant(port) {
  // A sample rate of 0: every change is reported, none coalesced.
  const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    nodeset_filename: [nodesets.standard],
    serverCapabilities: { minSupportedSampleRate: 0 },
  });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const folder = server.engine.addressSpace.rootFolder.objects;
  const vars = {
    flow: ns.addVariable({ organizedBy: folder, browseName: "Flow", nodeId: "s=Flow", dataType: "Double", minimumSamplingInterval: 0 }),
    pump: ns.addVariable({ organizedBy: folder, browseName: "Pump", nodeId: "s=Pump", dataType: "Int32", minimumSamplingInterval: 0 }),
  };
  await server.start();
  return { server, vars };
}

// Makes `n` changes of both variables, `ms` apart; returns the [t, v] of each, per point.
async function change(plant, n, base, ms, into) {
  for (let i = 0; i < n; i++) {
    const when = new Date();
    plant.vars.flow.setValueFromSource({ dataType: DataType.Double, value: base + i / 8 }, StatusCodes.Good, when);
    plant.vars.pump.setValueFromSource({ dataType: DataType.Int32, value: base + i }, StatusCodes.Good, when);
    into[P[0]].push([when.getTime() / 1000, base + i / 8]);
    into[P[1]].push([when.getTime() / 1000, base + i]);
    await new Promise((r) => setTimeout(r, ms));
  }
}

// The first start takes a free port; another process may take it between the probe and the
// listen (tests run in parallel), so a port found taken is given up for another.
async function startPlantOnAFreePort() {
  for (let attempt = 0; ; attempt++) {
    plantPort = await freePort();
    try {
      return await startPlant(plantPort);
    } catch (e) {
      if (e.code !== "EADDRINUSE" || attempt >= 9) throw e;
    }
  }
}

test.before(async () => {
  node = new Node();
  await node.start({ points: P.map((name) => ({ name, description: `collected ${name}` })) });
});

test.after(async () => {
  if (node) await node.remove();
});

test("every change of the plant's server reaches the data files, across its restart", async () => {
  let plant = await startPlantOnAFreePort();
  const endpoint = `opc.tcp://127.0.0.1:${plantPort}`;
  await node.startOpcua({
    token_file: node.tokenFile,
    collect: [
      { endpoint, node: "ns=1;s=Flow", point: P[0], sampling_ms: 0 },
      { endpoint, node: "ns=1;s=Pump", point: P[1], sampling_ms: 0 },
    ],
  });
  const sent = { [P[0]]: [], [P[1]]: [] };
  // The first values once the collector subscribed.
  const end0 = Date.now() + 10000;
  while (!/subscribed to 2 nodes/.test(node.procs.qlopcua.output())) {
    assert.ok(Date.now() < end0, node.procs.qlopcua.output());
    await new Promise((r) => setTimeout(r, 50));
  }
  await change(plant, 40, 100, 20, sent);
  // A change the stand-in had no time to publish before it stops is not the collector's to
  // lose: the last ones are recorded first.
  for (const p of P) await node.waitRecorded(p, sent[p][sent[p].length - 1][0] - 1e-6);
  // The plant's server goes away and comes back on the same port.
  await plant.server.shutdown(0);
  await new Promise((r) => setTimeout(r, 500));
  plant = await startPlant(plantPort);
  const end1 = Date.now() + 15000;
  while ((node.procs.qlopcua.output().match(/subscribed to 2 nodes/g) || []).length < 2) {
    assert.ok(Date.now() < end1, `no new subscription: ${node.procs.qlopcua.output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  await change(plant, 40, 500, 20, sent);
  for (const p of P) await node.waitRecorded(p, sent[p][sent[p].length - 1][0] - 1e-6);
  // Memory to disk, then every change must be in the files, in order.
  const r = await node.web.request("POST", "/api/v1/flush", { auth: true });
  assert.equal(r.status, 200, r.body);
  for (const p of P) {
    const stored = readDataFiles(node.histories, p);
    let k = 0;
    for (const [t, v] of sent[p]) {
      while (k < stored.length && !(Math.abs(stored[k][0] - t) < 1e-6 && stored[k][1] === v)) k++;
      assert.ok(k < stored.length, `${p}: the change to ${v} at ${t} is not in the data files`);
    }
  }
  await node.stopOpcua();
  const out = node.procs.qlopcua ? "" : node.lastOpcuaOutput;
  await plant.server.shutdown(0);
  assert.match(out, /collector: \d+ values received, \d+ written, 0 lost, 0 waiting, [1-9]\d* reconnections/);
  assert.doesNotMatch(out, /value\(s\) lost/);
});
