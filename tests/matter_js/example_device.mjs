// matter.js's own example device, an on/off plug-in unit with the test setup (passcode 20202021,
// discriminator 3840, vendor 0xFFF1, product 0x8000): the reference the commissioning time of
// our device is set against, commissioned by the same controller (controller.mjs).
// Usage: node example_device.mjs STORAGE_DIR (runs until stopped).
import { Environment, ServerNode, Logger } from "@matter/main";
import { OnOffPlugInUnitDevice } from "@matter/main/devices";

Environment.default.vars.set("storage.path", process.argv[2]);
Logger.level = "notice";
const node = await ServerNode.create({
  id: "device",
  network: { port: 5540 },
  commissioning: { passcode: 20202021, discriminator: 3840 },
  productDescription: { name: "example", deviceType: 0x010a },
  basicInformation: {
    vendorName: "test",
    vendorId: 0xfff1,
    productName: "plug",
    productId: 0x8000,
    serialNumber: "EX-1",
  },
});
await node.add(OnOffPlugInUnitDevice);
await node.run();
