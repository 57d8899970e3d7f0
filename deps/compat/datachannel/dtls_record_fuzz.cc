// Received datagrams through our DTLS layer, in three places: a server that
// waits for a ClientHello, a client that has sent its own, and one end of a
// connected DTLS-SRTP pair (records under the session's keys). The first
// byte picks the place; the rest is datagrams, each behind a two-byte length.
// A real handshake between two of our layers is made once at start-up; its
// flights and a record of the session are the seeds (BV_FUZZ_CAPTURE=DIR
// writes them). Replayed flights reach a fresh layer's certificate,
// fingerprint and transcript checks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "datachannel/dtls_transport.h"
#include "datachannel/testing/fuzz_dtls.h"

namespace {

using namespace rtc::impl;
using testing::Datagram;
using testing::FuzzSrtpPair;

// The layer beneath a fresh DTLS layer: sends go nowhere.
class Sink : public Transport {
 public:
  bool Send(std::span<const uint8_t>) override { return true; }
  void Receive(std::span<const uint8_t> datagram) { DeliverUp(datagram); }
};

std::unique_ptr<FuzzSrtpPair> pair;

std::unique_ptr<FuzzSrtpPair>& Pair() {
  if (!pair || !pair->connected()) {
    pair.reset();
    pair = std::make_unique<FuzzSrtpPair>();
  }
  return pair;
}

// The certificate fresh layers present (made once: it costs milliseconds).
const std::shared_ptr<const DtlsCertificate>& Certificate() {
  static const std::shared_ptr<const DtlsCertificate> certificate = DtlsCertificate::Generate();
  return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pair's threads end before the leak check at exit, which would
  // otherwise find their OpenSSL error queues.
  std::atexit([] { pair.reset(); });
  FuzzSrtpPair& pair = *Pair();
  std::vector<Datagram> from_client, from_server;
  for (const auto& flight : pair.handshake) (flight.from == 0 ? from_client : from_server).push_back(flight.datagram);
  std::vector<Datagram> records;
  const uint8_t text[] = "a message under the session's keys";
  if (auto record = pair.RecordAt0(text)) records.push_back(*record);
  if (brennvale::testing::WriteCaptureSeeds("dtls", {brennvale::testing::JoinWithLengths(std::string(1, '\0'), from_client),
                                          brennvale::testing::JoinWithLengths(std::string(1, '\1'), from_server),
                                          brennvale::testing::JoinWithLengths(std::string(1, '\2'), records)})) {
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int place = data[0] % 3;
  const std::vector<Datagram> datagrams = testing::SplitDatagrams(data + 1, size - 1);
  if (place == 2) {
    FuzzSrtpPair& pair = *Pair();
    for (const Datagram& datagram : datagrams) pair.pipe().DeliverNow(1, datagram);
    pair.pipe().Pump();  // what end 1 answered, to end 0
    return 0;
  }
  Sink sink;
  DtlsTransport::Config config;
  config.certificate = Certificate();
  config.role = place == 0 ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
  config.remote_fingerprint = Certificate()->fingerprint();
  config.srtp_profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
  DtlsTransport dtls(&sink, config, [](DtlsTransport::State) {});
  dtls.Start();
  for (const Datagram& datagram : datagrams) sink.Receive(datagram);
  dtls.Stop();
  return 0;
}
