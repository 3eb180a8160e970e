// The texts tamso-send sends to and shows from a monitor, and the ports it
// finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "serial/escapes.h"
#include "serial/port_list.h"
#include "temp_dir.h"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(Escapes, TurnIntoTheirBytes) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A nullopt answer means ParseEscapes rejects the text: a lone or trailing backslash, an unknown
  // letter such as q, or \x with no hex digit after it. \x reads one or two hex digits, so \x7 is
  // byte 7 and \x4142 is 0x41 followed by "42".
  const Case cases[] = {
      {"L\\r", std::string("L\r")},
      {"a\\nb\\tc", std::string("a\nb\tc")},
      {"\\\\x", std::string("\\x")},
      {"\\x1b[0m", std::string("\x1b[0m")},
      {"\\x7", std::string("\x07")},
      {"\\x4142", std::string("A42")},  // two digits at most
      {"\\x00", std::string(1, '\0')},
      {"plain", std::string("plain")},
      {"", std::string()},
      {"\\", std::nullopt},
      {"\\q", std::nullopt},
      {"\\xg", std::nullopt},
      {"ab\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseEscapes(c.text), c.bytes);
  }
}

TEST(Escapes, ShowEveryByteAndReadBackAsTheSame) {
  EXPECT_EQ(EscapeBytes("OK\r\n> "), "OK\\r\\n> ");
  // The length 5 keeps the NUL in the input; as shown, control bytes and 0xFF come out as \x with
  // two upper-case digits, and a backslash as two backslashes.
  EXPECT_EQ(EscapeBytes(std::string("\x13\x11\0\xff\\", 5)), "\\x13\\x11\\x00\\xFF\\\\");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Escaping and then parsing every byte value from 0 to 255 must give the same bytes back.
  EXPECT_EQ(ParseEscapes(EscapeBytes(all)), all);
}

// A sysfs and /dev tree as the kernel makes it for an FTDI adapter, a PC's
// first UART, a placeholder 8250 port and a virtual terminal.
class FakeSystem : public ::testing::Test {
 protected:
  // Of the five tty entries built here, the test below expects only ttyS0 and ttyUSB0 to be
  // listed. ttyS5's device has a subsystem link but no driver link, ttyS6's device has neither and
  // its type file says 0, and tty0 has no device link at all.
  void SetUp() override {
    // The USB device directory 1-1 holds the vendor, product and maker files; the tty sits two
    // levels below it, under interface 1-1:1.0.
    const fs::path usb = root_.path() / "sys/devices/pci0000:00/usb1/1-1";
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    WriteFile((usb / "idVendor").string(), "0403\n");
    WriteFile((usb / "idProduct").string(), "6001\n");
    WriteFile((usb / "manufacturer").string(), "FTDI\n");
    WriteFile((usb / "product").string(), "FT232R USB UART\n");
    fs::create_directories(root_.path() / "sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(root_.path() / "sys/bus/pnp/drivers/serial");
    fs::create_directories(root_.path() / "sys/bus/platform");
    fs::create_directories(root_.path() / "sys/devices/pnp0/00:04");
    fs::create_directories(root_.path() / "sys/devices/platform/serial8250");
    Link("../../../../../bus/usb-serial", "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/subsystem");
    Link("../../../../../bus/usb-serial/drivers/ftdi_sio",
         "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/driver");
    Link("../../../bus/pnp", "sys/devices/pnp0/00:04/subsystem");
    Link("../../../bus/pnp/drivers/serial", "sys/devices/pnp0/00:04/driver");
    Link("../../../bus/platform", "sys/devices/platform/serial8250/subsystem");

    fs::create_directories(root_.path() / "sys/class/tty");
    Tty("ttyUSB0", "../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
    Tty("ttyS0", "../../../devices/pnp0/00:04");
    Tty("ttyS5", "../../../devices/platform/serial8250");
    // A newer kernel's placeholder: the serial core's port device, no UART.
    fs::create_directories(root_.path() / "sys/devices/platform/serial8250/port.6");
    Tty("ttyS6", "../../../devices/platform/serial8250/port.6");
    WriteFile((root_.path() / "sys/class/tty/ttyS6/type").string(), "0\n");
    fs::create_directories(root_.path() / "sys/class/tty/tty0");

    fs::create_directories(root_.path() / "dev/serial/by-id");
    // Only ttyUSB0 gets a by-id name, which the listing shows as that port's stable name.
    Link("../../ttyUSB0", "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0");
  }

  // at is relative to the temporary root; target is stored as given, so a relative target resolves
  // from the link's own directory, as it does in sysfs.
  void Link(const std::string& target, const std::string& at) {
    fs::create_directory_symlink(target, root_.path() / at);
  }
  // Each tty gets its class directory and a device link into the devices tree.
  void Tty(const std::string& name, const std::string& device) {
    fs::create_directories(root_.path() / "sys/class/tty" / name);
    Link(device, "sys/class/tty/" + name + "/device");
  }

  TempDir root_;
};

TEST_F(FakeSystem, ListsRealPortsWithTheirStableNamesAndMakers) {
  // Each PortLine holds the stable name, the device node and a description, separated by tabs.
  // ttyS0 has no by-id link, so its node appears twice and its description matches its driver
  // directory's name; the USB adapter's joins maker, product and the vendor:product ids.
  const auto ports = ListSerialPorts(root_.path().string());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(PortLine(ports[0]), "/dev/ttyS0\t/dev/ttyS0\tdriver serial");
  EXPECT_EQ(PortLine(ports[1]),
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0\t/dev/ttyUSB0\t"
            "FTDI FT232R USB UART (0403:6001)");
}

TEST(PortList, NoSysfsIsNoPorts) {
  TempDir empty;
  // A root with no sysfs tree at all must give an empty list.
  EXPECT_TRUE(ListSerialPorts(empty.path().string()).empty());
}

}  // namespace
}  // namespace tamso
