// A Bluetooth LE central on noble (npm @stoprocent/noble, its HCI UART transport), driven line by
// line: the test writes a command on standard input and reads what happened on standard output.
// The HCI controller is the serial port in BLUETOOTH_HCI_SOCKET_UART_PORT (vyxel-sim --hci).
//
// Commands (one per line) and their answers:
//   scan NAME             found ADDRESS TYPE connectable=true|false rssi=R name=NAME
//                         manufacturer=HEX|- [ibeacon=UUID,MAJOR,MINOR,POWER]
//                         (the first advertiser whose local name is NAME; an iBeacon decoded)
//   connect [MTU]         connected   (MTU: the ATT MTU noble asks for; 256 by default)
//   discover              service UUID / char SERVICE UUID PROPERTIES..., then
//                         discovered N services M characteristics
//   read UUID             read UUID HEX
//   subscribe UUID        subscribed UUID; then "data UUID HEX" for every value it sends
//   write UUID HEX [nr]   written UUID   (nr: a write without response)
//   pair                  paired ltk=HEX ediv=HEX rand=HEX   (legacy Just Works, bonding: the
//                         link is encrypted and the peripheral handed over its long-term key)
//   disconnect            disconnected REASON
//   quit                  (exits)
// Failures answer "error TEXT". Before the first command: "ready ADDRESS" once powered on.
import readline from 'node:readline';
import noble from '@stoprocent/noble';

const say = (line) => process.stdout.write(line + '\n');
const hex = (buffer) => Buffer.from(buffer).toString('hex').toUpperCase();

let peripheral = null;
let characteristics = [];
let disconnectReason = null;

function characteristic(uuid) {
  const want = uuid.toLowerCase().replace(/-/g, '');
  const found = characteristics.find((c) => c.uuid === want);
  if (!found) {
    throw new Error(`no characteristic ${uuid}`);
  }
  return found;
}

async function scan(name) {
  return new Promise((resolve, reject) => {
    const onDiscover = (p) => {
      if (p.advertisement.localName !== name) {
        return;
      }
      noble.removeListener('discover', onDiscover);
      noble.stopScanningAsync().then(() => resolve(p), reject);
    };
    noble.on('discover', onDiscover);
    noble.startScanningAsync([], false).catch(reject);
  });
}

const commands = {
  async scan([name]) {
    peripheral = await scan(name);
    peripheral.on('disconnect', (reason) => {
      disconnectReason = reason;
    });
    const a = peripheral.advertisement;
    const data = a.manufacturerData;
    const manufacturer = data ? hex(data) : '-';
    let beacon = '';
    // Apple's iBeacon: company 0x004C, type 0x02, 21 bytes: UUID, major, minor, measured power.
    if (data && data.length === 25 && data.readUInt16LE(0) === 0x004c && data[2] === 0x02 &&
        data[3] === 0x15) {
      const u = hex(data.subarray(4, 20));
      const uuid = `${u.slice(0, 8)}-${u.slice(8, 12)}-${u.slice(12, 16)}-${u.slice(16, 20)}-${u.slice(20)}`;
      beacon = ` ibeacon=${uuid},${data.readUInt16BE(20)},${data.readUInt16BE(22)},${data.readInt8(24)}`;
    }
    say(`found ${peripheral.address} ${peripheral.addressType} connectable=${peripheral.connectable} ` +
        `rssi=${peripheral.rssi} name=${a.localName} manufacturer=${manufacturer}${beacon}`);
  },
  async connect([mtu]) {
    disconnectReason = null;
    await peripheral.connectAsync(mtu ? { mtu: Number(mtu) } : undefined);
    say('connected');
  },
  async discover() {
    const all = await peripheral.discoverAllServicesAndCharacteristicsAsync();
    characteristics = all.characteristics;
    for (const service of all.services) {
      say(`service ${service.uuid}`);
      for (const c of service.characteristics) {
        say(`char ${service.uuid} ${c.uuid} ${c.properties.join(',')}`);
      }
    }
    say(`discovered ${all.services.length} services ${all.characteristics.length} characteristics`);
  },
  async read([uuid]) {
    const value = await characteristic(uuid).readAsync();
    say(`read ${uuid} ${hex(value)}`);
  },
  async subscribe([uuid]) {
    const c = characteristic(uuid);
    c.on('data', (data) => say(`data ${uuid} ${hex(data)}`));
    await c.subscribeAsync();
    say(`subscribed ${uuid}`);
  },
  async write([uuid, value, mode]) {
    await characteristic(uuid).writeAsync(Buffer.from(value, 'hex'), mode === 'nr');
    say(`written ${uuid}`);
  },
  // noble's HCI transport pairs by itself only when a GATT server refuses a request for want of
  // encryption; none of the co-processor's does. This starts the same pairing of noble's (its
  // SMP, LE Start Encryption with the short-term key, the peripheral's key distribution) on the
  // connection, with no GATT request waiting to be repeated afterwards.
  async pair() {
    const bindings = noble._bindings;
    const handle = bindings._handles[peripheral.id];
    const acl = bindings._aclStreams[handle];
    const gatt = bindings._gatts[handle];
    if (!acl || !gatt) {
      throw new Error('not connected');
    }
    const keys = {};
    await new Promise((resolve, reject) => {
      const smp = acl._smp;
      const onLtk = (ltk) => { keys.ltk = hex(ltk); };
      const onIdent = (ediv, rand) => {
        keys.ediv = hex(ediv);
        keys.rand = hex(rand);
        if (keys.encrypted) {
          done(null);
        }
      };
      const onEncrypt = (encrypt) => {
        if (!encrypt) {
          done(new Error('encryption off'));
          return;
        }
        keys.encrypted = true;
        gatt._security = 'medium';
        if (keys.rand) {
          done(null);
        }
      };
      const onFail = () => done(new Error('pairing failed'));
      const timer = setTimeout(() => done(new Error('pairing timed out')), 30000);
      function done(error) {
        clearTimeout(timer);
        smp.removeListener('ltk', onLtk);
        smp.removeListener('masterIdent', onIdent);
        acl.removeListener('encrypt', onEncrypt);
        acl.removeListener('encryptFail', onFail);
        acl.on('encrypt', gatt.onAclStreamEncryptBinded);
        if (error) {
          reject(error);
        } else {
          resolve();
        }
      }
      acl.removeListener('encrypt', gatt.onAclStreamEncryptBinded);
      smp.on('ltk', onLtk);
      smp.on('masterIdent', onIdent);
      acl.on('encrypt', onEncrypt);
      acl.on('encryptFail', onFail);
      acl.encrypt();
    });
    say(`paired ltk=${keys.ltk} ediv=${keys.ediv} rand=${keys.rand}`);
  },
  async disconnect() {
    await peripheral.disconnectAsync();
    say(`disconnected ${disconnectReason}`);
  },
  async quit() {
    noble.stop();
    process.exit(0);
  },
};

await noble.waitForPoweredOnAsync(60000);
say(`ready ${noble.address}`);

// One command at a time, in order.
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [verb, ...args] = line.trim().split(/\s+/);
  queue = queue.then(async () => {
    try {
      if (!commands[verb]) {
        throw new Error(`unknown command ${verb}`);
      }
      await commands[verb](args);
    } catch (error) {
      say(`error ${error.message}`);
    }
  });
}).on('close', () => queue.then(() => commands.quit()));
