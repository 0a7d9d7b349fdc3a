// An example host module, "shop", so that the bridge can be tried from
// Python at once: classes Cart and Order and a function total.
#pragma once

#include "vesk/class.hpp"

namespace vesk_host {

// The classes; made (and registered in "shop") on first request.
vesk::Class_Generic shop_cart_class();
vesk::Class_Generic shop_order_class();

// Defines the module and its members; run once, at start-up.
void register_shop_module();

}  // namespace vesk_host
