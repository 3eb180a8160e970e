/*
 * Formats one port as name, device and description separated by tabs.
 */
#include "serial/port_list.h"

namespace tamso {

std::string PortLine(const PortDescription& port) {
  return port.name + "\t" + port.device + "\t" + port.description;
}

}  // namespace tamso
