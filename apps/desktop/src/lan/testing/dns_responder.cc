/*
 * Binds a UDP socket on port 53 and answers from a background thread, with the reply chosen by the
 * first label of the name asked. The constructor sets the socket and the answer address before it
 * starts the thread, so Serve reads both without a lock. Only the list of names is shared while
 * the thread runs, and the mutex guards it. The destructor raises the stop flag, joins, then
 * closes the socket.
 */
#include "lan/testing/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace brennvale::lan::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint8_t kRcodeNxDomain = 3;
constexpr uint8_t kRcodeServFail = 2;
constexpr uint8_t kRcodeRefused = 5;

// The question's name and the offset just past its type and class; false
// for anything but one plain question.
bool ParseQuestion(const uint8_t* packet, size_t size, std::string& name, uint16_t& type, size_t& end) {
  if (size < 12 || packet[4] != 0 || packet[5] != 1) return false;
  size_t at = 12;
  name.clear();
  while (at < size && packet[at] != 0) {
    const size_t length = packet[at];
    // Lengths above 63 include compression pointers, which are refused. The second test keeps the
    // byte after the label inside the packet, so the loop can read it as the next length.
    if (length > 63 || at + 1 + length >= size) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(packet[at + 1 + i]));
    at += 1 + length;
  }
  // Five bytes remain: the closing zero, two of type, two of class. For "answer.lan" the labels
  // fill offsets 12 to 22, the zero sits at 23 and end becomes 28.
  if (at + 5 > size) return false;
  type = static_cast<uint16_t>(packet[at + 1] << 8 | packet[at + 2]);
  end = at + 5;
  return true;
}

}  // namespace

DnsResponder::DnsResponder(const std::string& listen_address, const std::string& answer_address) {
  in_addr answer{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  if (inet_pton(AF_INET, answer_address.c_str(), &answer) != 1 ||
      inet_pton(AF_INET, listen_address.c_str(), &address.sin_addr) != 1) {
    return;
  }
  answer_ = answer.s_addr;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> DnsResponder::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void DnsResponder::Serve() {
  while (!stop_) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    uint8_t packet[512];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    std::string name;
    uint16_t type = 0;
    size_t end = 0;
    if (got <= 0 || !ParseQuestion(packet, static_cast<size_t>(got), name, type, end)) continue;
    {
      // Recorded before the label is judged, so a query that gets no reply is still listed.
      std::lock_guard lock(mutex_);
      queries_.push_back(name);
    }
    const std::string label = name.substr(0, name.find('.'));
    if (label == "drop") continue;
    uint8_t rcode = kRcodeNxDomain;
    if (label == "answer") rcode = 0;
    if (label == "refuse") rcode = kRcodeRefused;
    if (label == "servfail") rcode = kRcodeServFail;
    // Header: same id, a response with recursion available, the question
    // echoed, one answer for an A query of an answer.* name.
    const bool with_record = rcode == 0 && type == kTypeA;
    uint8_t reply[512 + 16];
    size_t size = end;
    // Copying stops after the question, so additional records such as EDNS are left out; the
    // authority and additional counts are zeroed below to match.
    std::copy(packet, packet + end, reply);
    reply[2] = static_cast<uint8_t>(0x80 | (packet[2] & 0x01));  // QR, RD copied
    reply[3] = static_cast<uint8_t>(0x80 | rcode);                 // RA
    reply[6] = 0;
    reply[7] = with_record ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (with_record) {
      // 0xC0 0x0C points back to offset 12, where the question's name starts. Then come type A,
      // class IN, a TTL of 5 seconds and a data length of 4, 12 bytes in all; with the address
      // they fill the 16 spare bytes of the reply.
      const uint8_t record[] = {0xC0, 0x0C, 0, kTypeA, 0, 1, 0, 0, 0, 5, 0, 4};
      std::copy(std::begin(record), std::end(record), reply + size);
      size += sizeof record;
      std::memcpy(reply + size, &answer_, 4);
      size += 4;
    }
    sendto(fd_, reply, size, 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

}  // namespace brennvale::lan::testing
