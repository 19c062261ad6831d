// The matter.js side of the Matter interoperability tests: one command per call, a JSON request
// on standard input, a JSON answer on standard output. matter.js is the independent
// implementation; this script only drives its own codecs and crypto.
import { Bytes } from "@matter/general";
import { NodeJsCrypto } from "@matter/nodejs";
import { Spake2p } from "@matter/general";
import {
  TlvAny,
  TlvType,
  TlvLength,
  QrPairingCodeCodec,
  ManualPairingCodeCodec,
  FabricId,
  NodeId,
} from "@matter/types";
import { CertificateAuthority, MessageCodec, NodeSession, MessagePrivacy } from "@matter/protocol";

const crypto = new NodeJsCrypto();
const hex = (bytes) => Buffer.from(Bytes.of(bytes)).toString("hex");
const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const big = (text) => BigInt("0x" + text);
const toHex32 = (value) => value.toString(16).padStart(64, "0");

// ---- TLV: canonical lines "tag|type|value|width" -----------------------------------------
function tagText(tag) {
  if (tag === undefined || (tag.profile === undefined && tag.id === undefined)) return "anon";
  if (tag.profile === undefined) return `ctx:${tag.id}`;
  return `prof:${tag.profile}:${tag.id}`;
}
function parseTag(text) {
  if (text === "anon") return undefined;
  const parts = text.split(":");
  if (parts[0] === "ctx") return { id: Number(parts[1]) };
  return { profile: Number(parts[1]), id: Number(parts[2]) };
}
function doubleHex(value) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, value, true);
  return hex(new Uint8Array(view.buffer));
}
function fromDoubleHex(text) {
  return new DataView(unhex(text).buffer).getFloat64(0, true);
}
const typeNames = {
  [TlvType.SignedInt]: "int",
  [TlvType.UnsignedInt]: "uint",
  [TlvType.Boolean]: "bool",
  [TlvType.Float]: "float",
  [TlvType.Utf8String]: "utf8",
  [TlvType.ByteString]: "bytes",
  [TlvType.Null]: "null",
  [TlvType.Structure]: "struct",
  [TlvType.Array]: "array",
  [TlvType.List]: "list",
  [TlvType.EndOfContainer]: "end",
};
function lineOf({ typeLength, tag, value }) {
  const type = typeNames[typeLength.type];
  let text = "";
  switch (typeLength.type) {
    case TlvType.SignedInt:
    case TlvType.UnsignedInt:
      text = BigInt(value).toString();
      break;
    case TlvType.Boolean:
      text = String(typeLength.value);
      break;
    case TlvType.Float:
      text = doubleHex(value);
      break;
    case TlvType.Utf8String:
      text = hex(Bytes.fromString(value));
      break;
    case TlvType.ByteString:
      text = hex(value);
      break;
  }
  const width = typeLength.length === undefined ? "" : String(typeLength.length);
  return `${tagText(tag)}|${type}|${text}|${width}`;
}
function elementOf(line) {
  const [tagText_, type, text, width] = line.split("|");
  const tag = parseTag(tagText_);
  const length = width === "" ? undefined : Number(width);
  switch (type) {
    case "int":
      return { tag, typeLength: { type: TlvType.SignedInt, length }, value: BigInt(text) };
    case "uint":
      return { tag, typeLength: { type: TlvType.UnsignedInt, length }, value: BigInt(text) };
    case "bool":
      return { tag, typeLength: { type: TlvType.Boolean, value: text === "true" } };
    case "float":
      return { tag, typeLength: { type: TlvType.Float, length }, value: fromDoubleHex(text) };
    case "utf8":
      return { tag, typeLength: { type: TlvType.Utf8String, length }, value: Bytes.toString(unhex(text)) };
    case "bytes":
      return { tag, typeLength: { type: TlvType.ByteString, length }, value: unhex(text) };
    case "null":
      return { tag, typeLength: { type: TlvType.Null } };
    case "struct":
      return { tag, typeLength: { type: TlvType.Structure } };
    case "array":
      return { tag, typeLength: { type: TlvType.Array } };
    case "list":
      return { tag, typeLength: { type: TlvType.List } };
    case "end":
      return { typeLength: { type: TlvType.EndOfContainer } };
  }
  throw new Error(`unknown line ${line}`);
}

// ---- commands ------------------------------------------------------------------------------
const commands = {
  "tlv-decode": ({ hex: text }) => ({ lines: TlvAny.decode(unhex(text)).map(lineOf) }),
  "tlv-encode": ({ lines }) => ({ hex: hex(TlvAny.encode(lines.map(elementOf))) }),

  onboarding: ({ qr, manual }) => {
    const [q] = QrPairingCodeCodec.decode(qr);
    const m = ManualPairingCodeCodec.decode(manual);
    return {
      qr: {
        vendorId: Number(q.vendorId),
        productId: q.productId,
        flowType: q.flowType,
        discoveryCapabilities: q.discoveryCapabilities,
        discriminator: q.discriminator,
        passcode: q.passcode,
      },
      manual: {
        shortDiscriminator: m.shortDiscriminator,
        passcode: m.passcode,
        vendorId: m.vendorId === undefined ? null : Number(m.vendorId),
        productId: m.productId === undefined ? null : m.productId,
      },
    };
  },

  // SPAKE2+: matter.js's Spake2p with the scalar given, so a step can be recomputed per call.
  "spake-verifier": async ({ passcode, salt, iterations }) => {
    const { w0, L } = await Spake2p.computeW0L(crypto, { iterations, salt: unhex(salt) }, passcode);
    return { w0: toHex32(w0), L: hex(L) };
  },
  "spake-prover": async ({ passcode, salt, iterations, context, random, Y }) => {
    const { w0, w1 } = await Spake2p.computeW0W1(crypto, { iterations, salt: unhex(salt) }, passcode);
    const spake = new Spake2p(crypto, unhex(context), big(random), w0);
    const X = spake.computeX();
    if (Y === undefined) return { X: hex(X) };
    const { Ke, hAY, hBX } = await spake.computeSecretAndVerifiersFromY(w1, X, unhex(Y));
    return { X: hex(X), Ke: hex(Ke), cA: hex(hAY), cB: hex(hBX) };
  },
  "spake-verifier-round": async ({ passcode, salt, iterations, context, random, X }) => {
    const { w0, L } = await Spake2p.computeW0L(crypto, { iterations, salt: unhex(salt) }, passcode);
    const spake = new Spake2p(crypto, unhex(context), big(random), w0);
    const Y = spake.computeY();
    const { Ke, hAY, hBX } = await spake.computeSecretAndVerifiersFromX(L, unhex(X), Y);
    return { Y: hex(Y), Ke: hex(Ke), cA: hex(hAY), cB: hex(hBX) };
  },

  // Certificates: a root, an intermediate and an operational certificate for `publicKey`.
  certificates: async ({ publicKey, fabricId, nodeId }) => {
    const ca = await CertificateAuthority.create(crypto, true);
    const noc = await ca.generateNoc(unhex(publicKey), FabricId(BigInt(fabricId)), NodeId(BigInt(nodeId)));
    return { rcac: hex(ca.rootCert), icac: hex(ca.icacCert), noc: hex(noc) };
  },

  // Messages: a passcode-style session (peer node id unspecified) from a shared secret.
  "message-encode": async ({ secret, sessionId, counter, exchangeId, opcode, payload, ackedCounter }) => {
    const session = await NodeSession.create({
      crypto, id: 1, peerNodeId: NodeId(0n), peerSessionId: sessionId, sharedSecret: unhex(secret),
      salt: new Uint8Array(0), isInitiator: true, isResumption: false,
    });
    const packet = session.encode({
      packetHeader: { sessionId, sessionType: 0, messageId: counter, destGroupId: undefined,
        sourceNodeId: undefined, destNodeId: undefined, hasPrivacyEnhancements: false,
        isControlMessage: false, hasMessageExtensions: false },
      payloadHeader: { exchangeId, protocolId: 1, messageType: opcode, isInitiatorMessage: true,
        requiresAck: true, ackedMessageId: ackedCounter, hasSecuredExtension: false },
      payload: unhex(payload),
    });
    return { message: hex(MessageCodec.encodePacket(packet)) };
  },
  "message-decode": async ({ secret, message, privacy }) => {
    const session = await NodeSession.create({
      crypto, id: 1, peerNodeId: NodeId(0n), peerSessionId: 1, sharedSecret: unhex(secret),
      salt: new Uint8Array(0), isInitiator: true, isResumption: false,
    });
    const bytes = unhex(message);
    const packet = MessageCodec.decodePacket(bytes);
    let aad = bytes.slice(0, bytes.length - Bytes.of(packet.applicationPayload).length);
    if (privacy) {
      // The responder's privacy key comes from its encryption key (responder to initiator).
      const keys = Bytes.of(await crypto.createHkdfKey(unhex(secret), new Uint8Array(0),
        Bytes.fromString("SessionKeys"), 48));
      const privacyKey = await MessagePrivacy.deriveKey(crypto, keys.slice(16, 32));
      const nonce = MessagePrivacy.buildNonce(packet.header.sessionId, bytes.slice(bytes.length - 16));
      const clear = MessagePrivacy.obfuscate(crypto, privacyKey, packet.privacyHeader, nonce);
      Object.assign(packet.header, MessageCodec.decodeObfuscatedHeaderFields(bytes[0], clear));
      aad = Bytes.concat(bytes.slice(0, 4), clear);
    }
    const decoded = session.decode(packet, aad);
    return {
      sessionId: decoded.packetHeader.sessionId,
      counter: decoded.packetHeader.messageId,
      sourceNodeId: decoded.packetHeader.sourceNodeId === undefined ? null : decoded.packetHeader.sourceNodeId.toString(),
      exchangeId: decoded.payloadHeader.exchangeId,
      opcode: decoded.payloadHeader.messageType,
      initiator: decoded.payloadHeader.isInitiatorMessage,
      ackedCounter: decoded.payloadHeader.ackedMessageId === undefined ? null : decoded.payloadHeader.ackedMessageId,
      payload: hex(decoded.payload),
    };
  },
};

const [command] = process.argv.slice(2);
let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", async () => {
  try {
    const result = await commands[command](JSON.parse(input || "{}"));
    // matter.js logs on standard output too: the answer follows a marker line.
    process.stdout.write("\n@@RESULT@@\n" + JSON.stringify(result, (k, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
  } catch (error) {
    process.stderr.write(`${command}: ${error.stack ?? error}\n`);
    process.exit(1);
  }
});
