// The OPC UA server: every point that the historian records is a variable under
// Objects/Points (node id ns=1;s=NAME) with its description, engineering unit and normal range,
// its newest sample as its value, and its history through HistoryRead (lib/history.js).
"use strict";

const path = require("node:path");
const {
  OPCUAServer,
  OPCUACertificateManager,
  SecurityPolicy,
  MessageSecurityMode,
  DataType,
  DataValue,
  StatusCodes,
  RegisterServerMethod,
  makeEUInformation,
  addAggregateSupport,
  AggregateFunction,
  nodesets,
} = require("node-opcua");
const { History } = require("./history");
const { Live } = require("./live");
const { checkUser } = require("./users");

const kPointRefreshMs = 30000; // points added to the historian show up this late at most

function isLoopback(host) {
  return host === "127.0.0.1" || host === "::1" || host === "localhost" || /^127\./.test(host);
}

// settings: {host, port, security ("none" | "secure"), pki, users (a Map or null),
// insecureOffLoopback}; web: a Web; log(level, text).
async function startServer(settings, web, log) {
  const loopback = isLoopback(settings.host);
  const secure = settings.security === "secure";
  // Without security the server serves only on loopback, unless the settings say otherwise.
  const none = loopback || settings.insecureOffLoopback;
  if (!secure && !none) {
    throw new Error(
      `listen ${settings.host}: endpoints without security serve on loopback only; ` +
        `set "security": "secure" (or "insecure_off_loopback": true)`,
    );
  }
  const policies = [];
  const modes = [];
  if (none) policies.push(SecurityPolicy.None), modes.push(MessageSecurityMode.None);
  if (secure) {
    policies.push(SecurityPolicy.Basic256Sha256);
    modes.push(MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt);
  }
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(settings.pki, "server"),
    automaticallyAcceptUnknownCertificate: false,
  });
  const users = settings.users;
  const server = new OPCUAServer({
    host: settings.host,
    hostname: settings.host === "::1" ? "localhost" : settings.host,
    port: settings.port,
    securityPolicies: policies,
    securityModes: modes,
    allowAnonymous: !users,
    userManager: users
      ? { isValidUser: (name, password) => checkUser(users, name, password) }
      : undefined,
    serverCertificateManager: certificateManager,
    nodeset_filename: [nodesets.standard],
    registerServerMethod: RegisterServerMethod.HIDDEN,
    serverInfo: { applicationUri: "urn:quorlog:qlopcua", productUri: "urn:quorlog:qlopcua" },
    buildInfo: { productName: "qlopcua", productUri: "urn:quorlog:qlopcua", manufacturerName: "quorlog" },
    serverCapabilities: { maxHistoryContinuationPoints: 100 },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  addAggregateSupport(addressSpace, [
    AggregateFunction.Interpolative,
    AggregateFunction.Average,
    AggregateFunction.TimeAverage,
    AggregateFunction.Minimum,
    AggregateFunction.Maximum,
    AggregateFunction.Count,
    AggregateFunction.Start,
    AggregateFunction.End,
  ]);
  // The server's own namespace (index 1), so that a point's node id is ns=1;s=NAME.
  const ns = addressSpace.getOwnNamespace();
  const folder = ns.addFolder(addressSpace.rootFolder.objects, {
    browseName: "Points",
    nodeId: "s=Points",
    description: "The points the historian records",
  });
  const history = new History(web);
  const current = new Map(); // point -> DataValue
  const variables = new Map();

  const addPoint = (p) => {
    const v = ns.addVariable({
      componentOf: folder,
      browseName: p.name,
      nodeId: `s=${p.name}`,
      description: p.description || undefined,
      dataType: "Double",
      accessLevel: "CurrentRead | HistoryRead",
      userAccessLevel: "CurrentRead | HistoryRead",
      historizing: true,
      minimumSamplingInterval: 100,
    });
    if (p.unit) {
      ns.addVariable({
        propertyOf: v,
        browseName: { name: "EngineeringUnits", namespaceIndex: 0 },
        typeDefinition: "PropertyType",
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        dataType: "EUInformation",
        value: { dataType: DataType.ExtensionObject, value: makeEUInformation(p.unit, p.unit, p.unit) },
      });
    }
    if (p.low !== null && p.high !== null && p.low !== undefined && p.high !== undefined) {
      const range = new (require("node-opcua").Range)({ low: p.low, high: p.high });
      ns.addVariable({
        propertyOf: v,
        browseName: { name: "EURange", namespaceIndex: 0 },
        typeDefinition: "PropertyType",
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        dataType: "Range",
        value: { dataType: DataType.ExtensionObject, value: range },
      });
    }
    v.bindVariable({
      timestamped_get: () =>
        current.get(p.name) || new DataValue({ statusCode: StatusCodes.BadWaitingForInitialData }),
      historyRead: (context, details, _indexRange, _encoding, continuationData, callback) => {
        history.read(context, p.name, details, continuationData).then(
          (r) => callback(null, r),
          (e) => callback(e),
        );
      },
    });
    variables.set(p.name, v);
  };

  const live = new Live(web, (point, t, v) => {
    const ms = Math.floor(t * 1000);
    current.set(
      point,
      new DataValue({
        value: { dataType: DataType.Double, value: v },
        statusCode: StatusCodes.Good,
        sourceTimestamp: new Date(ms),
        sourcePicoseconds: Math.round((t * 1000 - ms) * 1e9),
        serverTimestamp: new Date(),
      }),
    );
  });

  const refresh = async () => {
    let points;
    try {
      points = await web.points();
    } catch (e) {
      log("warning", `cannot list the points through qlweb: ${e.message}`);
      return;
    }
    const fresh = points.filter((p) => !variables.has(p.name));
    for (const p of fresh) addPoint(p);
    if (fresh.length) {
      const names = fresh.map((p) => p.name);
      await live.seed(names);
      live.watch(names);
    }
  };
  await refresh();
  const timer = setInterval(refresh, kPointRefreshMs);
  timer.unref();
  server.on("session_closed", (session) => history.continuations.dropSession(session));
  await server.start();
  const url = server.getEndpointUrl();
  return {
    server,
    url,
    points: () => [...variables.keys()],
    async stop() {
      clearInterval(timer);
      live.stop();
      await server.shutdown(0);
    },
  };
}

module.exports = { startServer, isLoopback };
