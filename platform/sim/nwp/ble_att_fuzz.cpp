// Fuzz target of the simulated network processor's ATT server: any PDU a central sends (the HCI
// central bridges a real host stack's) against a database with the built-in services and one
// service of every characteristic kind. The first byte picks the connection's MTU (23 to 240),
// the rest is the PDU. The database keeps what earlier inputs wrote. Seed corpus:
// corpus/ble_att/. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "ble_gatt.h"

namespace {

sim_ble::GattDatabase* make_database() {
  using sim_ble::Uuid;
  auto* db = new sim_ble::GattDatabase;
  db->reset("Fuzz");
  const void* service = nullptr;
  const uint16_t start = db->add_service(Uuid::from16(0x180F), &service);
  uint16_t handle = static_cast<uint16_t>(start + 1);
  const uint8_t properties[] = {0x02, 0x0A, 0x12, 0x24, 0x04, 0x08};
  for (uint8_t p : properties) {
    const uint8_t declaration[] = {p, static_cast<uint8_t>(handle + 1), 0, 0x19, 0x2A};
    db->add_attribute(service, handle, Uuid::from16(0x2803), 0x02, declaration, false);
    const uint8_t value[64] = {};
    db->add_attribute(service,
                      static_cast<uint16_t>(handle + 1),
                      Uuid::from16(0x2A19),
                      p,
                      std::span<const uint8_t>(value, p),
                      true);
    handle = static_cast<uint16_t>(handle + 2);
    if ((p & 0x30) != 0) {
      db->add_attribute(service, handle, Uuid::from16(0x2902), 0x0A, {}, true);
      handle++;
    }
  }
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim_ble::GattDatabase* database = make_database();
  if (size == 0) {
    return 0;
  }
  const uint16_t mtu = static_cast<uint16_t>(23 + data[0] % 218);
  sim_ble::AttServer server(*database);
  (void)server.handle(std::span<const uint8_t>(data + 1, size - 1), mtu);
  return 0;
}
