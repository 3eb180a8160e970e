// The serial ports present on Linux, as the kernel lists them in sysfs.
#include "serial/port_list.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace tamso {
namespace fs = std::filesystem;
namespace {

// The first line of a sysfs attribute, empty when there is none.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The last part of where the link `link` points, empty when it is no link.
std::string LinkTargetName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

// Device names to their stable names under /dev/serial/by-id.
std::map<std::string, std::string> StableNames(const fs::path& root) {
  std::map<std::string, std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root / "dev/serial/by-id", error)) {
    const std::string device = LinkTargetName(entry.path());
    if (!device.empty()) names.emplace(device, "/dev/serial/by-id/" + entry.path().filename().string());
  }
  return names;
}

// "FTDI FT232R USB UART (0403:6001)" from the USB device above the tty's
// device, empty when it is no USB device.
std::string UsbDescription(const fs::path& device) {
  std::error_code error;
  for (fs::path dir = fs::canonical(device, error); !error && dir.has_relative_path();
       dir = dir.parent_path()) {
    const std::string vendor = ReadAttribute(dir / "idVendor");
    if (vendor.empty()) continue;
    std::string text = ReadAttribute(dir / "manufacturer");
    const std::string product = ReadAttribute(dir / "product");
    if (!product.empty()) text += (text.empty() ? "" : " ") + product;
    return text + (text.empty() ? "" : " ") + "(" + vendor + ":" + ReadAttribute(dir / "idProduct") + ")";
  }
  return {};
}

// The driver of the device, or of the nearest device above it where the
// serial core's own port devices stand between ("port", "ctrl").
std::string DriverName(const fs::path& device) {
  std::error_code error;
  for (fs::path dir = fs::canonical(device, error); !error && dir.has_relative_path();
       dir = dir.parent_path()) {
    const std::string driver = LinkTargetName(dir / "driver");
    if (!driver.empty() && driver != "port" && driver != "ctrl") return driver;
  }
  return {};
}

// A UART driver's placeholder for a port that may not exist: its platform
// device, or a UART of unknown type (0).
bool IsPlaceholder(const fs::path& tty) {
  if (LinkTargetName(tty / "device/subsystem") == "platform") return true;
  return ReadAttribute(tty / "type") == "0";
}

}  // namespace

std::vector<PortDescription> ListSerialPorts(const std::string& root) {
  const fs::path base(root);
  const auto stable = StableNames(base);
  std::vector<PortDescription> ports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base / "sys/class/tty", error)) {
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device, error)) continue;  // a virtual terminal or a pty
    if (IsPlaceholder(entry.path())) continue;
    const std::string name = entry.path().filename().string();
    PortDescription port;
    port.device = "/dev/" + name;
    const auto found = stable.find(name);
    port.name = found != stable.end() ? found->second : port.device;
    port.description = UsbDescription(device);
    if (port.description.empty()) {
      const std::string driver = DriverName(device);
      port.description = driver.empty() ? "serial port" : "driver " + driver;
    }
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortDescription& a, const PortDescription& b) { return a.device < b.device; });
  return ports;
}

}  // namespace tamso
