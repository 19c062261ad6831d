// Peripheral registers and vendor peripheral functions of the SiWx917 application core, as the
// simulated chip models them. One header per device model.
#pragma once

#include "sim_register.h"
#include "uart.h"
#include "boot_record.h"
#include "udma.h"
#include "clock.h"
#include "gpio.h"
#include "mcpwm.h"
#include "qei.h"
#include "hwrng.h"
