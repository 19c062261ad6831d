// The matter.js controller as the peer of the network tests: commissions the device and operates
// it, one scenario per run. Usage: node controller.mjs SCENARIO_JSON_FILE
//
// The scenario: { storage, manualCode, interface, address?, steps: [...] }. Each step prints
// "@@STEP <name> <json>@@" when done; a step "wait:<name>" prints "@@WAIT <name>@@" and waits
// until the file <storage>/go-<name> exists, so that the test can act meanwhile (the host sets
// the switch, the simulator restarts). Any failure prints "@@FAIL <step> <message>@@" and exits 1.
import { readFileSync, existsSync } from "node:fs";
import { Environment, ServerNode, Logger, ControllerBehavior } from "@matter/main";
import { OnOffClient, BasicInformationClient, DescriptorClient } from "@matter/main/behaviors";
import { ManualPairingCodeCodec } from "@matter/types";
import { OnOff, Identify, AccessControl } from "@matter/main/clusters";
import { Read, Invoke, Write, SessionManager } from "@matter/protocol";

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

let step = "start";
try {
  const controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
    id: "controller",
    commissioning: { enabled: false },
    // Beside a matter.js device in the same namespace (the comparison run), another port.
    network: { port: scenario.controllerPort ?? 5540 },
    subscriptions: { persistenceEnabled: false },
  });
  await controller.start();
  let node;
  const onOffReports = [];
  for (step of scenario.steps) {
    const started = Date.now();
    if (step === "commission") {
      // The manual pairing code the host showed: passcode and short discriminator.
      const code = ManualPairingCodeCodec.decode(scenario.manualCode.replaceAll("-", ""));
      const options = {
        passcode: code.passcode,
        shortDiscriminator: code.shortDiscriminator,
        // The device's attestation chain comes from a test authority of its own.
        onAttestationFailure: () => true,
        autoSubscribe: scenario.subscribe ?? true,
      };
      if (scenario.address) {
        node = await controller.peers.forDescriptor({
          addresses: [{ type: "udp", ip: scenario.address, port: 5540 }],
          deviceIdentifier: "device",
        });
        await node.commission(options);
      } else {
        node = await controller.peers.commission(options);
      }
      print("STEP", step, { ms: Date.now() - started });
    } else if (step === "basic") {
      const basic = node.stateOf(BasicInformationClient);
      print("STEP", step, {
        vendorId: basic.vendorId,
        productId: basic.productId,
        serialNumber: basic.serialNumber,
      });
    } else if (step === "descriptor") {
      const ep1 = node.parts.get(1);
      const descriptor = ep1.stateOf(DescriptorClient);
      print("STEP", step, {
        deviceTypes: descriptor.deviceTypeList.map((d) => Number(d.deviceType)),
        servers: descriptor.serverList.map(Number),
      });
    } else if (step === "toggle") {
      // After the device restarted, the first try finds the old session gone; matter.js then
      // establishes a new one over CASE.
      for (let attempt = 1; ; attempt++) {
        try {
          await node.parts.get(1).commandsOf(OnOffClient).toggle();
          print("STEP", step, { attempt });
          break;
        } catch (error) {
          if (attempt >= 3) throw error;
        }
      }
    } else if (step === "events") {
      // Every event of the root endpoint this fabric may read, then those from the last one on.
      const readEvents = async (eventMin) => {
        const options = { events: [{ endpointId: 0 }], fabricFilter: true };
        if (eventMin !== undefined) options.eventFilters = [{ eventMin }];
        const events = [];
        for await (const chunk of node.interaction.read(Read(options))) {
          for (const report of chunk) {
            if (report.kind !== "event-value") continue;
            events.push({
              cluster: Number(report.path.clusterId),
              event: Number(report.path.eventId),
              number: BigInt(report.number),
              priority: Number(report.priority),
              value: report.value,
            });
          }
        }
        return events;
      };
      const events = await readEvents();
      const fromLast = events.length ? await readEvents(events[events.length - 1].number) : [];
      // A concrete path to an event the cluster does not have: its status comes back.
      const statuses = [];
      const unknown = Read({ events: [{ endpointId: 0, clusterId: 0x28, eventId: 0x99 }], fabricFilter: true });
      for await (const chunk of node.interaction.read(unknown)) {
        for (const report of chunk) {
          if (report.kind === "event-status") statuses.push(Number(report.status));
        }
      }
      print("STEP", step, { events, fromLast, statuses });
    } else if (step === "batch") {
      // Two commands in one invoke request, told apart by their references.
      const results = [];
      const request = Invoke({
        commands: [
          { endpoint: 1, cluster: OnOff, command: "on", commandRef: 1 },
          { endpoint: 1, cluster: Identify, command: "identify", fields: { identifyTime: 0 }, commandRef: 2 },
        ],
      });
      for await (const chunk of node.interaction.invoke(request)) {
        for (const data of chunk) {
          results.push({ kind: data.kind, ref: data.commandRef, status: data.status });
        }
      }
      print("STEP", step, { results });
    } else if (step === "acl") {
      // A second entry added to the fabric's ACL, the list written as chunks (replace with
      // empty, then an item at a time), then read back.
      const readAcl = async () => {
        const request = Read({ attributes: [{ endpointId: 0, clusterId: 0x1f, attributeId: 0 }], fabricFilter: true });
        for await (const chunk of node.interaction.read(request)) {
          for (const report of chunk) if (report.kind === "attr-value") return report.value;
        }
        return [];
      };
      const before = await readAcl();
      const entry = { privilege: 1, authMode: 2, subjects: [0x1234n], targets: null, fabricIndex: before[0].fabricIndex };
      const statuses = await node.interaction.write(
        Write({ chunkLists: true }, Write.Attribute({ endpoint: 0, cluster: AccessControl, attributes: "acl", value: [...before, entry] })),
      );
      const after = await readAcl();
      print("STEP", step, {
        statuses: statuses.map((s) => Number(s.status)),
        before: before.length,
        after: after.map((e) => ({ privilege: e.privilege, subjects: (e.subjects ?? []).map(String) })),
      });
    } else if (step === "drop-sessions") {
      // Forgets this side's sessions with the device (its subscriptions stay): the next request
      // opens a session of the controller's own, resumed from its record.
      await controller.env.get(SessionManager).handlePeerShutdown(node.peerAddress);
      print("STEP", step, {});
    } else if (step === "decommission") {
      await node.decommission();
      print("STEP", step, {});
    } else if (step.startsWith("wait:")) {
      await waitForFile(step.slice(5));
      print("STEP", step, {});
    } else if (step.startsWith("onoff:")) {
      const want = step.slice(6) === "true";
      const deadline = Date.now() + 30000;
      let value;
      while (Date.now() < deadline) {
        value = node.parts.get(1).stateOf(OnOffClient).onOff;
        if (value === want) break;
        await sleep(100);
      }
      if (value !== want) throw new Error(`OnOff stayed ${value}`);
      print("STEP", step, { value });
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
