// The serial ports present, as the system lists them: sysfs on Linux
// (port_list_posix.cpp), the registry's SERIALCOMM key on Windows.
#pragma once

#include <string>
#include <vector>

namespace tamso {

struct PortDescription {
  std::string name;         // the stable /dev/serial/by-id name, else the device
  std::string device;       // /dev/ttyUSB0
  std::string description;  // USB vendor and product, or the driver
};

// On Linux every tty with a device behind it, but the placeholders a
// platform's 8250 driver makes for ports that may not exist; on Windows
// every COM port the drivers have named. Sorted by device. `root` is where
// /sys and /dev are looked for ("/" but in tests; unused on Windows).
std::vector<PortDescription> ListSerialPorts(const std::string& root = "/");

// "NAME<TAB>DEVICE<TAB>DESCRIPTION": the first field is what --port takes.
std::string PortLine(const PortDescription& port);

}  // namespace tamso
