// Text forms of the network processor's firmware records.
#include "formatters/sl_rps/sl_rps.h"

#include "qoro/core/check.h"

extern "C" void sl_rps_format_nwp_version(QoroString* string, const SlRpsNwpVersion* version) {
  // A null pointer stops here through qoro_check rather than being dereferenced.
  qoro_check(string != nullptr && version != nullptr);
  // Security prints before patch and customer id before build, unlike the struct's field order.
  // The unpadded hex fields run together, so chip 0x17 with ROM 0x5 gives "175".
  qoro_string_printf(string,
                     "%x%x.%u.%u.%u.%u.%u.%u",
                     static_cast<unsigned>(version->chip_id),
                     static_cast<unsigned>(version->rom_id),
                     static_cast<unsigned>(version->major),
                     static_cast<unsigned>(version->minor),
                     static_cast<unsigned>(version->security),
                     static_cast<unsigned>(version->patch),
                     static_cast<unsigned>(version->customer_id),
                     static_cast<unsigned>(version->build));
}
