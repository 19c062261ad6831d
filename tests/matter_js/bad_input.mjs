// The matter.js controller sending the device requests it must refuse, for the bad-input test and
// the commissioning benchmark. Usage: node bad_input.mjs SCENARIO_JSON_FILE
//
// The scenario: { storage, manualCode, interface, address?, controllerPort?, steps: [...] }, as
// for controller.mjs. Each step prints "@@STEP <name> <json>@@" when done; "wait:<name>" prints
// "@@WAIT <name>@@" and waits for the file <storage>/go-<name>. Any failure prints
// "@@FAIL <step> <message>@@" and exits 1. Steps:
//   commission          commissions with the manual code ({ms}: from the start to
//                       CommissioningComplete answered)
//   basic               reads Basic Information's vendor id over the CASE session
//   paths               reads, writes and invokes of paths that do not exist or may not be
//                       written ({name: IM status})
//   acl                 narrows the controller's own entry to Administer on endpoint 0 and View
//                       on endpoint 1, writes and invokes on endpoint 1, then puts the entry back
//                       ({name: IM status})
//   raw                 interaction-model messages with broken TLV on the CASE session
//                       ({name: IM status of the status response, or "none"})
//   toggle, onoff       invokes Toggle; reads OnOff of endpoint 1 ({value})
//   decommission        RemoveFabric
import { readFileSync, existsSync } from "node:fs";
import { Environment, ServerNode, Logger, ControllerBehavior } from "@matter/main";
import { OnOffClient, BasicInformationClient } from "@matter/main/behaviors";
import { ManualPairingCodeCodec, TlvNoArguments, TlvOfModel, TlvString, TlvUInt16 } from "@matter/types";
import { AccessControl } from "@matter/types/clusters/access-control";
import { Read, Write, Invoke, ExchangeManager, SessionManager } from "@matter/protocol";

const scenario = JSON.parse(readFileSync(process.argv[2], "utf8"));
const env = Environment.default;
env.vars.set("storage.path", scenario.storage);
env.vars.set("mdns.ipv4", false);
if (scenario.interface) env.vars.set("mdns.networkInterface", scenario.interface);
Logger.level = scenario.logLevel ?? "notice";

const print = (kind, name, value) =>
  console.log(`@@${kind} ${name} ${JSON.stringify(value ?? null, (_k, v) => (typeof v === "bigint" ? v.toString() : v))}@@`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitForFile(name) {
  print("WAIT", name);
  while (!existsSync(`${scenario.storage}/go-${name}`)) await sleep(100);
}

// The interaction-model status of an error matter.js raised for a status the device sent.
const statusOf = (error) => (typeof error?.code === "number" ? error.code : String(error?.message ?? error));

// The first report of a read of one concrete attribute path: 0 for a value, else its status.
async function readStatus(node, endpointId, clusterId, attributeId) {
  try {
    const request = Read({ attributes: [{ endpointId, clusterId, attributeId }], fabricFilter: true });
    for await (const chunk of node.interaction.read({ ...request, includeKnownVersions: true })) {
      for await (const report of chunk) {
        if (report.kind === "attr-value") return 0;
        if (report.kind === "attr-status") return report.status;
      }
    }
    return "empty";
  } catch (error) {
    return statusOf(error);
  }
}

async function writeStatus(node, endpointId, clusterId, attributeId, data) {
  try {
    const results = await node.interaction.write(
      Write({ writes: [{ path: { endpointId, clusterId, attributeId }, data }] }),
    );
    return results.length ? results[0].status : 0;
  } catch (error) {
    return statusOf(error);
  }
}

// Invokes command `commandId` (no fields) of `clusterId` on `endpoint`.
async function invokeStatus(node, endpoint, clusterId, commandId) {
  try {
    const request = Invoke({
      commands: [
        {
          endpoint,
          cluster: { id: clusterId, name: `cluster${clusterId}`, commands: {} },
          command: { requestId: commandId, requestSchema: TlvNoArguments, timed: false },
        },
      ],
      skipValidation: true,
    });
    for await (const chunk of node.interaction.invoke(request)) {
      for (const data of chunk) {
        return data.kind === "cmd-status" ? data.status : 0;
      }
    }
    return "empty";
  } catch (error) {
    return statusOf(error);
  }
}

// The ACL of the controller's fabric, as the device holds it.
async function readAcl(node) {
  for await (const chunk of node.interaction.read(
    { ...Read({ attributes: [{ endpointId: 0, clusterId: 0x1f, attributeId: 0 }], fabricFilter: true }), includeKnownVersions: true },
  )) {
    for await (const report of chunk) {
      if (report.kind === "attr-value") return report.value;
      if (report.kind === "attr-status") throw new Error(`ACL read refused: ${report.status}`);
    }
  }
  throw new Error("no ACL in the report");
}

async function writeAcl(node, entries) {
  const data = TlvOfModel(AccessControl.attributes.acl.schema).encodeTlv(entries);
  const status = await writeStatus(node, 0, 0x1f, 0, data);
  if (status !== 0) throw new Error(`ACL write refused: ${status}`);
}

// Sends `payload` as an interaction-model message of `type` on a new exchange of the CASE session
// and returns the status of the device's status response ("none" when it sent no answer).
async function rawStatus(controller, node, type, payload) {
  const sessions = controller.env.get(SessionManager);
  const session = sessions.maybeSessionFor(node.state.commissioning.peerAddress);
  if (session === undefined) throw new Error("no CASE session");
  const exchange = controller.env.get(ExchangeManager).initiateExchangeForSession(session, 0x0001);
  try {
    await exchange.send(type, Uint8Array.from(payload));
    const answer = await Promise.race([exchange.nextMessage(), sleep(10000).then(() => undefined)]);
    if (answer === undefined) return "none";
    const bytes = new Uint8Array(answer.payload);
    // StatusResponseMessage: { 0: status, 0xFF: revision }
    if (answer.payloadHeader.messageType === 0x01 && bytes[0] === 0x15 && bytes[1] === 0x24 && bytes[2] === 0x00) {
      return bytes[3];
    }
    return `type ${answer.payloadHeader.messageType}`;
  } catch (error) {
    return statusOf(error);
  } finally {
    await exchange.close().catch(() => {});
  }
}

let step = "start";
try {
  const controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
    id: "controller",
    commissioning: { enabled: false },
    network: { port: scenario.controllerPort ?? 5540 },
    subscriptions: { persistenceEnabled: false },
  });
  await controller.start();
  let node;
  for (step of scenario.steps) {
    const started = Date.now();
    if (step === "commission") {
      const code = ManualPairingCodeCodec.decode(scenario.manualCode.replaceAll("-", ""));
      const options = {
        passcode: code.passcode,
        shortDiscriminator: code.shortDiscriminator,
        onAttestationFailure: () => true,
        autoSubscribe: scenario.subscribe ?? true,
      };
      if (scenario.address) {
        node = await controller.peers.forDescriptor({
          addresses: [{ type: "udp", ip: scenario.address, port: scenario.devicePort ?? 5540 }],
          deviceIdentifier: "device",
        });
        await node.commission(options);
      } else {
        node = await controller.peers.commission(options);
      }
      print("STEP", step, { ms: Date.now() - started });
    } else if (step === "basic") {
      print("STEP", step, { vendorId: await readStatus(node, 0, 0x28, 2), value: node.stateOf(BasicInformationClient).vendorId });
    } else if (step === "paths") {
      const u16 = (v) => TlvUInt16.encodeTlv(v);
      print("STEP", step, {
        readUnknownEndpoint: await readStatus(node, 9, 0x06, 0),
        readUnknownCluster: await readStatus(node, 1, 0x0102, 0),
        readUnknownAttribute: await readStatus(node, 1, 0x06, 0x7777),
        writeUnknownCluster: await writeStatus(node, 1, 0x0102, 0, u16(1)),
        writeUnknownAttribute: await writeStatus(node, 1, 0x03, 0x7777, u16(1)),
        writeReadOnly: await writeStatus(node, 0, 0x28, 2, u16(1)),
        writeWrongType: await writeStatus(node, 1, 0x03, 0, TlvString.encodeTlv("x")),
        invokeUnknownEndpoint: await invokeStatus(node, 9, 0x06, 2),
        invokeUnknownCluster: await invokeStatus(node, 1, 0x0102, 0),
        invokeUnknownCommand: await invokeStatus(node, 1, 0x06, 0x77),
        // OpenCommissioningWindow without a TimedRequest.
        invokeNeedsTimed: await invokeStatus(node, 0, 0x3c, 0),
      });
    } else if (step === "acl") {
      const original = await readAcl(node);
      const mine = original.find((entry) => entry.privilege === AccessControl.AccessControlEntryPrivilege.Administer);
      if (mine === undefined) throw new Error(`no Administer entry in ${JSON.stringify(original)}`);
      await writeAcl(node, [
        { ...mine, targets: [{ endpoint: 0, cluster: null, deviceType: null }] },
        { ...mine, privilege: AccessControl.AccessControlEntryPrivilege.View, targets: [{ endpoint: 1, cluster: null, deviceType: null }] },
      ]);
      const results = {
        readOnOffWithView: await readStatus(node, 1, 0x06, 0),
        writeIdentifyTimeWithView: await writeStatus(node, 1, 0x03, 0, TlvUInt16.encodeTlv(5)),
        invokeToggleWithView: await invokeStatus(node, 1, 0x06, 2),
      };
      await writeAcl(node, original);
      results.invokeOffRestored = await invokeStatus(node, 1, 0x06, 0);
      print("STEP", step, results);
    } else if (step === "raw") {
      print("STEP", step, {
        // An InvokeRequest whose structure never ends.
        invokeUnterminated: await rawStatus(controller, node, 0x08, [0x15, 0x28, 0x00, 0x28, 0x01, 0x36, 0x02, 0x15, 0x37, 0x00]),
        // A ReadRequest whose attribute path list holds an integer.
        readPathsNotAList: await rawStatus(controller, node, 0x02, [0x15, 0x36, 0x00, 0x24, 0x00, 0x01, 0x18, 0x28, 0x03, 0x18]),
        // A WriteRequest with a string length past the end.
        writeStringPastEnd: await rawStatus(controller, node, 0x06, [0x15, 0x28, 0x00, 0x28, 0x01, 0x36, 0x02, 0x15, 0x37, 0x00, 0x24, 0x02, 0x01, 0x18, 0x2c, 0x02, 0xff]),
        // A SubscribeRequest without its intervals.
        subscribeNoIntervals: await rawStatus(controller, node, 0x03, [0x15, 0x28, 0x00, 0x18]),
        // A TimedRequest without its timeout.
        timedNoTimeout: await rawStatus(controller, node, 0x0a, [0x15, 0x24, 0xff, 0x0b, 0x18]),
        // Not TLV at all.
        invokeJunk: await rawStatus(controller, node, 0x08, [0xff, 0xff, 0xff, 0xff]),
        // An unknown message type.
        unknownType: await rawStatus(controller, node, 0x7e, [0x15, 0x18]),
      });
    } else if (step === "toggle") {
      await node.parts.get(1).commandsOf(OnOffClient).toggle();
      print("STEP", step, {});
    } else if (step === "onoff") {
      print("STEP", step, { value: await readStatus(node, 1, 0x06, 0) === 0 ? node.parts.get(1).stateOf(OnOffClient).onOff : null });
    } else if (step === "decommission") {
      await node.decommission();
      print("STEP", step, {});
    } else if (step.startsWith("wait:")) {
      await waitForFile(step.slice(5));
      print("STEP", step, {});
    } else {
      throw new Error(`unknown step ${step}`);
    }
  }
  await controller.close();
  process.exit(0);
} catch (error) {
  print("FAIL", step, String(error?.stack ?? error));
  process.exit(1);
}
