// Peripheral registers and vendor peripheral functions of the SiWx917 application core, as the
// simulated chip models them. One header per device model.
#pragma once

#include "boot_record.h"
#include "clock.h"
#include "gpio.h"
#include "hwrng.h"
#include "mcpwm.h"
#include "qei.h"
#include "sim_register.h"
#include "uart.h"
#include "udma.h"
