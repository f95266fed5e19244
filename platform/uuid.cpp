/*
 * Fills sixteen bytes from the random device, stamps the fixed bits, then prints them.
 */
#include "platform/uuid.hpp"

#include <array>
#include <random>

namespace kuv::platform {

std::string randomUuid() {
  std::random_device device;
  // The standard allows no character types here, hence unsigned.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(byte(device));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0fU) | 0x40U);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Groups the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kHex[bytes[i] >> 4U];
    text += kHex[bytes[i] & 0x0fU];
  }
  return text;
}

}  // namespace kuv::platform
