#pragma once

#include <QString>

// zidari-flash --list: the serial ports this machine has, one a line under a heading: the COM
// number as the window counts them ("-" for a port beyond COM8), the device, the adapter's
// description, maker and serial number, and the stable name that stays with the adapter
// ("-" where the system knows nothing).
QString PortListing();
