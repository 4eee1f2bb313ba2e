// Legacy interrupt routing information (slot 11 of the chipset services protocol): three platform
// tables passed on from the configuration database and a "$PIR" routing table built on each call.
#pragma once

#include "platform/protocols/irq_routing.h"

extern "C" {
EFI_STATUS EFIAPI GetIrqRoutingInformation(VOID **Table4, UINT8 *Count4, VOID **Table2, UINT8 *Count2,
                                           VOID **Table1, UINT8 *Count1, IRQ_ROUTING_RECORD **Record);
}
