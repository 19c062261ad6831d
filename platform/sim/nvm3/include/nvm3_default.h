// The store's default instance (declared with the operations in nvm3.h).
#pragma once

#include "nvm3.h"
