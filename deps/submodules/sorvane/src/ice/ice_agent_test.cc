/*
 * Exercises IceAgent from session setup through DTLS key export to UDP hole punching, over
 * loopback. Most connected tests let two IceTestPeers exchange descriptions in ConnectPeers and
 * run ICE and DTLS for real, while a RecordingIceLibrary notes what the agent asks of libnice and
 * can fake a relayed pair or a punch deadline. Other tests push datagrams through Deliver straight
 * into the agent's receive callback, or play the peer with a raw DTLS client. Work that belongs on
 * the agent's thread goes through RunOnAgent, which blocks the test until it has run. Log counts
 * are taken after LogCapture::Sync.
 */
#include "ice/ice_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/testing/log_capture.h"
#include "ice/sdp_attributes.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/raw_dtls_client.h"
#include "ice/testing/recording_ice_library.h"
#include "ice/ufrag_pair.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using testing::ConnectPeers;
using testing::FreshConfiguration;
using testing::IceTestPeer;
using testing::IceTestPeerOptions;

// These are libnice's component state numbers for ready and failed, as the agent reports them
// through its state callback and GetComponentState.
constexpr int kReady = 4;
constexpr int kFailed = 5;

// Gives each role a loopback address of its own, so the two sides' host candidates never share an
// address.
IceTestPeerOptions LoopbackOptions(bool controlling) {
  IceTestPeerOptions options;
  options.controlling = controlling;
  options.local_addresses = {controlling ? "127.0.0.1" : "127.0.0.2"};
  return options;
}

// Constructing the pair only prepares two peers; no agent exists until Create is called. An
// environment passed to the first constructor is copied into both sides, so a library pointer set
// in it would be shared by offerer and answerer.
struct LoopbackPair {
  explicit LoopbackPair(IceAgentEnvironment environment = {})
      : offerer(WithEnvironment(LoopbackOptions(true), environment)),
        answerer(WithEnvironment(LoopbackOptions(false), environment)) {}
  LoopbackPair(IceTestPeerOptions offerer_options, IceTestPeerOptions answerer_options)
      : offerer(std::move(offerer_options)), answerer(std::move(answerer_options)) {}
  static IceTestPeerOptions WithEnvironment(IceTestPeerOptions options, IceAgentEnvironment environment) {
    options.environment = std::move(environment);
    return options;
  }
  // Stops at the first failure, in which case the answerer is left uncreated.
  bool Create() { return offerer.Create() == 0 && answerer.Create() == 0; }
  IceTestPeer offerer;
  IceTestPeer answerer;
};

// Builds just enough of a DTLS 1.2 record to be recognised: the content type and the two version
// bytes, with everything after them zero. The length must be at least 3 because those bytes are
// written unconditionally.
std::vector<uint8_t> DtlsLikeDatagram(size_t length) {
  std::vector<uint8_t> datagram(length, 0);
  datagram[0] = 22;  // handshake
  datagram[1] = 0xFE;
  datagram[2] = 0xFD;
  return datagram;
}

// Calls the receive callback directly on the calling thread, bypassing the network. The datagram
// is taken by value because the callback wants a mutable buffer, and it lives only until the
// callback returns.
void Deliver(IceAgent& agent, std::vector<uint8_t> datagram) {
  IceAgent::OnNiceRecv(agent.nice_agent(), agent.stream_id(), 1, static_cast<guint>(datagram.size()),
                       reinterpret_cast<gchar*>(datagram.data()), nullptr, &agent);
}

// Runs fn on the agent thread and waits for it (bounded).
bool RunOnAgent(IceAgent& agent, std::function<void()> fn) {
  // Shared between this frame and the callback, so a callback that runs after the wait has given
  // up still finds a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  agent.DispatchIceCallback([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  // False means that fn had not finished within five seconds, so callers have to check the result
  // before they use anything fn was meant to write.
  return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Capabilities and settings under which two agents negotiate punching.
IceLibraryCapabilities PunchCapabilities() {
  // The defaults plus the extensions listed here; a test that wants an agent without punching uses
  // plain IceLibraryCapabilities instead.
  IceLibraryCapabilities caps;
  caps.stun_servers = true;
  caps.relay_upgrade_timeout = true;
  caps.punch_abi_version = 2;
  return caps;
}

IceTestPeerOptions PunchOptions(bool controlling, bool srtp,
                                std::shared_ptr<testing::RecordingIceLibrary> library = nullptr) {
  IceTestPeerOptions options = LoopbackOptions(controlling);
  options.turn_mode = 1;
  options.srtp = srtp;
  // Without a library of its own each call makes a new recorder, so the two sides of a pair do not
  // mix their records. A test that wants to inspect the record passes in the library and keeps its
  // pointer.
  options.environment.library = library ? library : std::make_shared<testing::RecordingIceLibrary>(PunchCapabilities());
  options.environment.punch_enabled = true;
  return options;
}

// The outcome of one export together with both buffers, so that a test can check what a refused
// export leaves in them.
struct PunchExport {
  bool ok = false;
  std::array<uint8_t, 128> keys{};
  std::array<uint8_t, 16> tag{};
};

PunchExport ExportPunchKeysOnAgentThread(IceAgent& agent) {
  PunchExport result;
  // The 0xAA filling makes the buffers' state visible: zeros afterwards can only come from the
  // export itself, not from the initial value.
  result.keys.fill(0xAA);
  result.tag.fill(0xAA);
  // A dispatch that times out counts as a failed export, whatever the callback may have stored.
  if (!RunOnAgent(agent, [&] { result.ok = agent.ExportPunchKeys(result.keys, result.tag); })) result.ok = false;
  return result;
}

// The full path on plain loopback: ICE becomes ready, DTLS verifies on both sides, and data flows
// both ways. The later checks then cover what must not happen again or at all on a verified
// session without punching.
TEST(IceAgentTest, LoopbackPairReachesReadyVerifiesDtlsAndCarriesData) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(ConnectPeers(pair.offerer, pair.answerer));
  ASSERT_TRUE(pair.offerer.WaitForState(kReady));
  ASSERT_TRUE(pair.answerer.WaitForState(kReady));
  ASSERT_TRUE(pair.offerer.WaitForDtlsDone());
  ASSERT_TRUE(pair.answerer.WaitForDtlsDone());
  EXPECT_TRUE(pair.offerer.agent().dtls_verified());
  EXPECT_TRUE(pair.answerer.agent().dtls_verified());
  EXPECT_EQ(pair.offerer.agent().GetComponentState(), kReady);
  EXPECT_GT(pair.offerer.agent().first_ready_time_ms(), 0);
  // Zero means no relayed pair was recorded, as expected when both sides reach each other
  // directly.
  EXPECT_EQ(pair.offerer.agent().relayed_pair_time_ms(), 0);
  // Both sides agree on the punch session id derived from the ufrags.
  EXPECT_NE(pair.offerer.agent().punch_session_id(), 0u);
  EXPECT_EQ(pair.offerer.agent().punch_session_id(), pair.answerer.agent().punch_session_id());

  // The first byte 0x80 lies outside the 20 to 63 range that multiplexing gives to DTLS, so the
  // receiving agent passes these on as transport data.
  const std::vector<uint8_t> ping = {0x80, 1, 2, 3};
  const std::vector<uint8_t> pong = {0x80, 9, 8, 7, 6};
  EXPECT_EQ(pair.offerer.agent().Send(ping.data(), ping.size()), 0);
  EXPECT_EQ(pair.answerer.agent().Send(pong.data(), pong.size()), 0);
  ASSERT_TRUE(pair.answerer.WaitForReceived(1));
  ASSERT_TRUE(pair.offerer.WaitForReceived(1));
  EXPECT_EQ(pair.answerer.received().front(), ping);
  EXPECT_EQ(pair.offerer.received().front(), pong);

  // A verified handshake keeps its verdict and is never run again.
  EXPECT_TRUE(pair.offerer.agent().CompleteDtlsHandshake());
  EXPECT_EQ(pair.offerer.agent().StartDtls(true), 0);
  // Still one callback: the repeated calls above report success without announcing the handshake a
  // second time.
  EXPECT_EQ(pair.offerer.dtls_done_count(), 1);

  // Verified, on the agent thread, but punching was never negotiated.
  const PunchExport punch = ExportPunchKeysOnAgentThread(pair.offerer.agent());
  EXPECT_FALSE(punch.ok);
  // The buffer went in filled with 0xAA, so zeros show that the refusal wiped it and did not
  // merely leave it alone.
  EXPECT_EQ(punch.keys, (std::array<uint8_t, 128>{}));
}

// Where each part of the SRTP keying material sits in the exporter output.
struct KeyLayoutRow {
  const char* name;
  // When false, the layout line is stripped from the descriptions, which makes both agents fall
  // back to the legacy cut.
  bool announce_rfc5764;
  size_t client_key_at;
  size_t client_salt_at;
  size_t server_key_at;
  size_t server_salt_at;
};

class IceAgentKeyLayoutTest : public ::testing::TestWithParam<KeyLayoutRow> {};

// Exports the raw DTLS-SRTP material directly and compares slices of it with what ExportSrtpKeys
// returns. The slice offsets come from the table, so the agent's own cutting code is not used to
// check itself.
TEST_P(IceAgentKeyLayoutTest, SrtpKeysAreCutFromTheExporterOutput) {
  const KeyLayoutRow& row = GetParam();
  LoopbackPair pair;
  ASSERT_TRUE(pair.Create());
  // Applied to both descriptions below, so the two sides see the same announcement and settle on
  // the same layout.
  auto edit = [&](std::string sdp) {
    return row.announce_rfc5764 ? sdp : testing::RemoveLines(sdp, "a=x-sorvane-srtp-key-layout:");
  };
  ASSERT_TRUE(ConnectPeers(pair.offerer, pair.answerer, edit, edit));
  ASSERT_TRUE(pair.offerer.WaitForDtlsDone());
  ASSERT_TRUE(pair.answerer.WaitForDtlsDone());

  // AES-128-GCM: two 16-byte keys and two 12-byte salts.
  std::array<uint8_t, 56> raw{};
  std::array<uint8_t, 56> answerer_raw{};
  // The missing context matters: in DTLS 1.2 an exporter call with no context gives different
  // bytes from one with an empty context, so both calls here have to leave it out.
  ASSERT_TRUE(pair.offerer.agent().ExportKeyingMaterial("EXTRACTOR-dtls_srtp", std::nullopt, raw));
  ASSERT_TRUE(pair.answerer.agent().ExportKeyingMaterial("EXTRACTOR-dtls_srtp", std::nullopt, answerer_raw));
  // An ASSERT, because every slice below is cut from the offerer's copy and would mean nothing for
  // the answerer if the two differed.
  ASSERT_EQ(raw, answerer_raw);
  auto cut = [&](size_t at, size_t length) {
    return std::vector<uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                raw.begin() + static_cast<std::ptrdiff_t>(at + length));
  };
  const std::vector<uint8_t> client_key = cut(row.client_key_at, 16);
  const std::vector<uint8_t> client_salt = cut(row.client_salt_at, 12);
  const std::vector<uint8_t> server_key = cut(row.server_key_at, 16);
  const std::vector<uint8_t> server_salt = cut(row.server_salt_at, 12);

  // The offerer is the DTLS client; the answerer the server.
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
  ASSERT_TRUE(pair.offerer.agent().ExportSrtpKeys(local_key, local_salt, remote_key, remote_salt, true));
  EXPECT_EQ(local_key, client_key);
  EXPECT_EQ(local_salt, client_salt);
  EXPECT_EQ(remote_key, server_key);
  EXPECT_EQ(remote_salt, server_salt);
  // The vectors still hold the offerer's keys here. The export has to replace their contents, as
  // appending would make the comparisons below fail. For the server, local and remote swap places.
  ASSERT_TRUE(pair.answerer.agent().ExportSrtpKeys(local_key, local_salt, remote_key, remote_salt, false));
  EXPECT_EQ(local_key, server_key);
  EXPECT_EQ(local_salt, server_salt);
  EXPECT_EQ(remote_key, client_key);
  EXPECT_EQ(remote_salt, client_salt);
}

// Both layouts fill the same 56 bytes. In rfc5764 the keys come first: client key 0 to 15, server
// key 16 to 31, client salt 32 to 43, server salt 44 to 55. In legacy each side's key and salt are
// adjacent: client key 0 to 15, client salt 16 to 27, server key 28 to 43, server salt 44 to 55.
// Only the server salt sits at the same place in both, so using the wrong layout breaks the other
// checks.
INSTANTIATE_TEST_SUITE_P(Layouts, IceAgentKeyLayoutTest,
                         ::testing::Values(KeyLayoutRow{"rfc5764", true, 0, 32, 16, 44},
                                           KeyLayoutRow{"legacy", false, 0, 16, 28, 44}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PunchRow {
  const char* name;
  // Punching needs DTLS for its keys even when SRTP is off, so both settings are run through the
  // same test.
  bool srtp;
};

class IceAgentPunchKeyTest : public ::testing::TestWithParam<PunchRow> {};

// Checks that both ends derive identical punch keys and tag, then rebuilds the values from the
// ufrags and the exporter to pin down how they are derived, not just that they match.
TEST_P(IceAgentPunchKeyTest, BothPeersExportTheSamePunchKeysAndTag) {
  LogCapture log;
  const bool srtp = GetParam().srtp;
  LoopbackPair pair(PunchOptions(true, srtp), PunchOptions(false, srtp));
  ASSERT_TRUE(pair.Create());
  const std::string offer = pair.offerer.Description();
  EXPECT_TRUE(SdpHasUdpPunchStablePair(offer));
  EXPECT_NE(offer.find("a=x-sorvane-udp-punch-fingerprint:sha-256 " + pair.offerer.agent().local_fingerprint()),
            std::string::npos);
  ASSERT_TRUE(ConnectPeers(pair.offerer, pair.answerer));
  // Negotiation is settled by the exchanged descriptions alone, so it can be checked before either
  // handshake is done.
  ASSERT_TRUE(pair.offerer.agent().punch_negotiated());
  ASSERT_TRUE(pair.answerer.agent().punch_negotiated());
  ASSERT_TRUE(pair.offerer.WaitForDtlsDone());
  ASSERT_TRUE(pair.answerer.WaitForDtlsDone());

  const PunchExport offerer = ExportPunchKeysOnAgentThread(pair.offerer.agent());
  const PunchExport answerer = ExportPunchKeysOnAgentThread(pair.answerer.agent());
  ASSERT_TRUE(offerer.ok);
  ASSERT_TRUE(answerer.ok);
  EXPECT_EQ(offerer.keys, answerer.keys);
  EXPECT_EQ(offerer.tag, answerer.tag);

  // The context is the controlling side's ufrag then the controlled side's;
  // the keys are the exporter output under the punch label with it, and the
  // tag is the first 16 bytes of its SHA-256.
  const std::vector<uint8_t> context =
      punch::EncodeUfragPair(ParseIceUfragFromSdp(pair.offerer.agent().GenerateLocalSdp()),
                             ParseIceUfragFromSdp(pair.answerer.agent().GenerateLocalSdp()));
  // An empty context would make the comparisons below meaningless, so the test stops here if the
  // ufrag pair could not be encoded.
  ASSERT_FALSE(context.empty());
  EXPECT_EQ(offerer.tag, punch::SessionTagOf(context));
  std::array<uint8_t, 128> expected{};
  ASSERT_TRUE(pair.offerer.agent().ExportKeyingMaterial(punch::kPunchKeyExporterLabel,
                                                        std::span<const uint8_t>(context), expected));
  EXPECT_EQ(offerer.keys, expected);
  // Exporter labels share a label space with the handshake's own derivations; the prefix keeps
  // this one apart from them.
  EXPECT_TRUE(punch::kPunchKeyExporterLabel.starts_with("EXPORTER-"));
  uint64_t session_id = 0;
  // Reads the first eight tag bytes as a big-endian number: the first byte ends up in the top
  // eight bits, so a tag starting 01 02 gives an id starting 0x0102. Both peers must use this same
  // order or their ids would differ.
  for (size_t i = 0; i < 8; ++i) session_id = (session_id << 8) | offerer.tag[i];
  EXPECT_EQ(pair.offerer.agent().punch_session_id(), session_id);
  EXPECT_EQ(pair.answerer.agent().punch_session_id(), session_id);

  // DTLS for punching alone offers no SRTP profile.
  std::vector<uint8_t> key, salt, remote_key, remote_salt;
  // In the punch_only row this must fail although DTLS is verified and the punch keys were just
  // exported, so the result is compared with srtp itself.
  EXPECT_EQ(pair.offerer.agent().ExportSrtpKeys(key, salt, remote_key, remote_salt, true), srtp);
  if (!srtp) {
    EXPECT_TRUE(log.WaitFor("No SRTP profile selected"));
  }

  // Off the agent thread the export is refused and leaves nothing behind.
  std::array<uint8_t, 128> keys;
  std::array<uint8_t, 16> tag;
  keys.fill(0xAA);
  tag.fill(0xAA);
  EXPECT_FALSE(pair.offerer.agent().ExportPunchKeys(keys, tag));
  EXPECT_EQ(keys, (std::array<uint8_t, 128>{}));
  EXPECT_EQ(tag, (std::array<uint8_t, 16>{}));
}

INSTANTIATE_TEST_SUITE_P(Dtls, IceAgentPunchKeyTest,
                         ::testing::Values(PunchRow{"with_srtp", true}, PunchRow{"punch_only", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ConnectPeers takes two edits: the third argument rewrites the description that the answerer
// receives and the fourth the one that the offerer receives. Here only the offerer is given a
// wrong fingerprint, and only its verdict is checked.
TEST(IceAgentTest, FingerprintMismatchFailsTheSession) {
  LogCapture log;
  LoopbackPair pair;
  ASSERT_TRUE(pair.Create());
  // The offerer expects a certificate the answerer does not hold.
  ASSERT_TRUE(ConnectPeers(pair.offerer, pair.answerer, {}, testing::ReplaceFingerprints));
  ASSERT_TRUE(pair.offerer.WaitForState(kFailed));
  EXPECT_TRUE(log.WaitFor("DTLS peer fingerprint mismatch"));
  EXPECT_FALSE(pair.offerer.agent().dtls_verified());
  EXPECT_TRUE(pair.offerer.agent().failed());
  // The done callback reports success only; a rejected certificate shows up as the failed state
  // instead.
  EXPECT_EQ(pair.offerer.dtls_done_count(), 0);
  std::vector<uint8_t> key, salt, rkey, rsalt;
  EXPECT_FALSE(pair.offerer.agent().ExportSrtpKeys(key, salt, rkey, rsalt, true));
  EXPECT_TRUE(log.WaitFor("DTLS peer not verified"));
  std::array<uint8_t, 56> material{};
  // The raw exporter is closed as well, so unverified key material cannot be had by going around
  // ExportSrtpKeys.
  EXPECT_FALSE(pair.offerer.agent().ExportKeyingMaterial("EXTRACTOR-dtls_srtp", std::nullopt, material));
}

// The offerer sends its handshake into silence. Its messages do arrive, and the answerer logs that
// it ignores them, so this covers a peer that is reachable over ICE but does not take part in
// DTLS.
TEST(IceAgentTest, HandshakeWithoutAnAnswerTimesOut) {
  LogCapture log;
  IceAgentEnvironment environment;
  // Short, so that the test ends quickly; the wait below is much longer because ICE has to connect
  // before this timer matters.
  environment.dtls_handshake_timeout_ms = 300;
  LoopbackPair pair(environment);
  ASSERT_TRUE(pair.Create());
  // The answerer never learns a fingerprint, so it never speaks DTLS.
  ASSERT_TRUE(ConnectPeers(pair.offerer, pair.answerer,
                          [](std::string sdp) { return testing::RemoveLines(sdp, "a=fingerprint:"); }));
  ASSERT_TRUE(pair.offerer.WaitForState(kFailed, std::chrono::seconds(10)));
  EXPECT_TRUE(log.WaitFor("DTLS handshake timed out after 300 ms, failing the connection"));
  EXPECT_TRUE(log.WaitFor("Ignoring DTLS record because DTLS was not negotiated"));
  // With no fingerprint in the description it received, the answerer treats the session as one
  // without DTLS, and so without SRTP.
  EXPECT_FALSE(pair.answerer.agent().srtp_enabled());
  // Failure is reported once; ICE itself stayed ready.
  const std::vector<int> states = pair.offerer.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), kFailed), 1);
}

// A failed creation leaves the agent reporting state 7, the same value that a stopped agent
// reports in the next test.
TEST(IceAgentTest, MissingCertificateFailsCreation) {
  LogCapture log;
  IceTestPeerOptions options = LoopbackOptions(true);
  // Replaces certificate generation with a function that yields nothing, which is the only way to
  // reach this failure on demand.
  options.environment.make_identity = [](int) { return std::optional<DtlsIdentity>(); };
  IceTestPeer peer(options);
  EXPECT_EQ(peer.Create(), -1);
  EXPECT_TRUE(log.WaitFor("DTLS certificate could not be made"));
  EXPECT_EQ(peer.agent().GetComponentState(), 7);
}

// Walks one agent through its life: state 6 before the first creation and 7 after Stop, values
// beyond libnice's own states. Send refuses in both phases, and while the agent exists it still
// refuses a null buffer or a zero length.
TEST(IceAgentTest, ComponentStateAndSendOutsideTheSession) {
  IceTestPeer peer(LoopbackOptions(true));
  EXPECT_EQ(peer.agent().GetComponentState(), 6);
  const uint8_t byte = 1;
  EXPECT_EQ(peer.agent().Send(&byte, 1), -1);
  ASSERT_EQ(peer.Create(), 0);
  EXPECT_EQ(peer.agent().Send(nullptr, 1), -1);
  EXPECT_EQ(peer.agent().Send(&byte, 0), -1);
  peer.agent().Stop();
  EXPECT_EQ(peer.agent().GetComponentState(), 7);
  EXPECT_EQ(peer.agent().Send(&byte, 1), -1);
  peer.agent().Stop();  // idempotent
}

// The generation counts successful creations. It goes up by one for the first, stays put for the
// refused second call, and reaches two above the start after the recreation, which is what later
// lets stale work be told from current work.
TEST(IceAgentTest, CreateTwiceIsRefusedAndRecreateAfterStopWorks) {
  LogCapture log;
  IceTestPeer peer(LoopbackOptions(true));
  const uint64_t generation = peer.agent().generation();
  ASSERT_EQ(peer.Create(), 0);
  EXPECT_EQ(peer.agent().generation(), generation + 1);
  EXPECT_EQ(peer.Create(), -1);
  EXPECT_TRUE(log.WaitFor("Nice agent has already been created"));
  peer.agent().Stop();
  ASSERT_EQ(peer.Create(), 0);
  EXPECT_EQ(peer.agent().generation(), generation + 2);
  // State 0 shows that the new session starts over and does not inherit the stopped agent's 7.
  EXPECT_EQ(peer.agent().GetComponentState(), 0);
}

// Reports one STUN answer for the local socket 10.0.0.1:`base_port` as the
// library would.
void ReportStunMapping(IceAgent& agent, uint16_t base_port, const char* server, uint16_t mapped_port,
                       guint sequence) {
  // The candidate is freed when this function returns, so the agent has to take everything it
  // needs from it during the callback.
  NiceCandidatePtr mapping(nice_candidate_new(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE));
  mapping->stream_id = 1;
  mapping->component_id = 1;
  nice_address_set_from_string(&mapping->addr, "203.0.113.1");
  nice_address_set_port(&mapping->addr, mapped_port);
  nice_address_set_from_string(&mapping->base_addr, "10.0.0.1");
  nice_address_set_port(&mapping->base_addr, base_port);
  IceAgent::OnStunMappingStatic(agent.nice_agent(), mapping.get(), const_cast<gchar*>(server), 3478, sequence,
                                &agent);
}

// Covers the classification of samples, the two limits of the store and its reset between
// sessions. The limits keep a noisy network from growing the store without bound.
TEST(IceAgentTest, StunSamplesAreLoggedPerSocketUpTo64SocketsOf32Samples) {
  LogCapture log;
  IceTestPeer peer(LoopbackOptions(true));
  ASSERT_EQ(peer.Create(), 0);
  // Two servers see the same mapped port 40000, so the mapping does not depend on the destination
  // and the port step is 0.
  ReportStunMapping(peer.agent(), 5000, "198.51.100.2", 40000, 1);
  ReportStunMapping(peer.agent(), 5000, "198.51.100.3", 40000, 2);
  ASSERT_TRUE(
      log.WaitFor("ICE STUN sample: sequence=2 samples=2 mapping=endpoint-independent port_pattern=stable step=0"));
  // A third server sees 40001 for the same socket. One deviating destination is enough to change
  // the verdict to destination-dependent.
  ReportStunMapping(peer.agent(), 5000, "198.51.100.4", 40001, 3);
  ASSERT_TRUE(log.WaitFor(
      "ICE STUN sample: sequence=3 samples=3 mapping=destination-dependent port_pattern=irregular-observed step=0"));
  // Without a destination the report is not a sample.
  IceAgent::OnStunMappingStatic(peer.agent().nice_agent(), nullptr, const_cast<gchar*>("198.51.100.2"), 3478, 4,
                                &peer.agent());
  // Sequences 1 to 3 are already stored, so 4 to 32 fill the socket's 32 places and 33 is the
  // first one dropped.
  for (guint seq = 4; seq <= 33; ++seq) ReportStunMapping(peer.agent(), 5000, "198.51.100.5", 40000, seq);
  // These are 64 more sockets on top of port 5000. The store takes 64 in all, so ports 5001 to
  // 5063 fit and 5064 is refused.
  for (uint16_t port = 5001; port <= 5064; ++port) ReportStunMapping(peer.agent(), port, "198.51.100.2", 40000, 100);
  // A socket that is already known still accepts samples while the store is full of sockets.
  // Waiting for this last line also ensures that the earlier reports have been handled before
  // counting.
  ReportStunMapping(peer.agent(), 5001, "198.51.100.3", 40000, 101);
  ASSERT_TRUE(log.WaitFor("ICE STUN sample: sequence=101 samples=2"));
  log.Sync();
  // 32 samples of the first socket, 63 more sockets and one more sample.
  EXPECT_EQ(log.Count("ICE STUN sample: "), 32 + 63 + 1);
  EXPECT_EQ(log.Count("ICE STUN sample: sequence=33 "), 0);
  EXPECT_EQ(log.Count("ICE STUN sample: sequence=100 "), 63);

  // A new session starts with an empty store; a closing one takes nothing.
  peer.agent().Stop();
  ASSERT_EQ(peer.Create(), 0);
  // Port 5064 was refused in the first session, so a first sample for it now proves that the old
  // sockets are gone.
  ReportStunMapping(peer.agent(), 5064, "198.51.100.2", 40000, 200);
  ASSERT_TRUE(log.WaitFor("ICE STUN sample: sequence=200 samples=1 mapping=insufficient-samples port_pattern=unknown"));
  peer.agent().Stop();
  ReportStunMapping(peer.agent(), 5064, "198.51.100.3", 40000, 201);
  log.Sync();
  EXPECT_EQ(log.Count("sequence=201"), 0);
}

// Creation requires more than five seconds of validity left, both for the configuration as a whole
// and for a TURN entry with an expiry of its own. Refusal must be silent, so the caller learns of
// it from the return value alone.
TEST(IceAgentTest, ExpiringConfigurationIsRefusedWithoutLog) {
  struct Row {
    const char* name;
    int64_t config_expiry_offset_s;
    int64_t turn_expiry_offset_s;  // 0: no own expiry
    int expected;
  };
  const Row rows[] = {
      {"config expires in 5 s", 5, 0, -1},
      {"config expires in 6 s", 6, 0, 0},
      {"turn entry expires in 4 s", 3600, 4, -1},
      {"turn entry expires in 60 s", 3600, 60, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // A fixed clock keeps the five and six second rows exact; with the real clock a slow run could
    // shift a row across the limit.
    const int64_t now = 1'700'000'000;
    IceTestPeerOptions options = LoopbackOptions(true);
    options.environment.now_unix_s = [now] { return now; };
    options.config.expires = now + row.config_expiry_offset_s;
    // Leaving the entry out for zero means that the first two rows test the configuration's expiry
    // with no TURN server involved.
    if (row.turn_expiry_offset_s != 0) {
      IceServer turn{"127.0.0.1", 3478, true, false, "u", "p", now + row.turn_expiry_offset_s};
      options.config.servers.push_back(turn);
    }
    IceTestPeer peer(options);
    EXPECT_EQ(peer.Create(), row.expected);
    log.Sync();
    // Rows that succeed may log as they please; only a refusal is held to silence.
    if (row.expected == -1) {
      for (const auto& line : log.Lines()) {
        // The capture's own sync markers carry no function name.
        if (!line.function.empty() && line.function != "GetLogger") ADD_FAILURE() << line.function << ": " << line.text;
      }
    }
  }
}

// Runs each TURN mode against the same three servers and compares what reaches the library: which
// relays, in which order, whether relaying is forced, and whether a STUN server is set.
TEST(IceAgentTest, TurnModesRegisterTheRelaysTheyAllow) {
  struct Row {
    uint8_t mode;
    bool reject_relays;
    int expected;
    // One entry per relay that the library accepted, in registration order; true stands for TCP
    // and false for UDP.
    std::vector<bool> relays_tcp;
    bool force_relay;
    bool upnp;
  };
  // The third value marks a TURN server and the fourth TCP transport, so this is one STUN server,
  // one UDP relay and one TCP relay.
  const std::vector<IceServer> servers = {
      {"127.0.0.1", 3478, false, false, "", "", 0},
      {"127.0.0.1", 3478, true, false, "user", "secret", 0},
      {"127.0.0.1", 3479, true, true, "user", "secret", 0},
  };
  // Mode 1 registers both relays but still allows direct pairs. Modes 2 and 3 pick one transport
  // and mode 4 takes both, all three with relaying forced. Losing the relays is tolerated in mode
  // 1, where direct paths remain, but in mode 2 nothing would be left, so creation fails before
  // relaying is forced.
  const Row rows[] = {
      {0, false, 0, {}, false, true},
      {1, false, 0, {false, true}, false, true},
      {1, true, 0, {}, false, true},
      {2, false, 0, {false}, true, false},
      {3, false, 0, {true}, true, false},
      {4, false, 0, {false, true}, true, false},
      {2, true, -1, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("turn mode " + std::to_string(row.mode) + (row.reject_relays ? " rejected" : ""));
    auto library = std::make_shared<testing::RecordingIceLibrary>(IceLibraryCapabilities{}, row.reject_relays);
    IceTestPeerOptions options = LoopbackOptions(true);
    options.turn_mode = row.mode;
    options.config = FreshConfiguration(servers);
    options.environment.library = library;
    IceTestPeer peer(options);
    // The test peer always forbids UPnP; record what the agent asked for
    // with it allowed.
    ASSERT_EQ(peer.Create(), row.expected);
    const auto record = library->record();
    std::vector<bool> tcp;
    // Copied into a plain list of flags so that count, transport and order are compared in one
    // step.
    for (const auto& relay : record.relays) tcp.push_back(relay.tcp);
    EXPECT_EQ(tcp, row.relays_tcp);
    EXPECT_EQ(record.force_relay, row.force_relay);
    EXPECT_FALSE(record.upnp);
    if (row.expected == 0) {
      // The forced modes get no STUN server, since server-reflexive candidates could not be used
      // there anyway.
      EXPECT_EQ(record.stun_server, row.mode <= 1 ? "127.0.0.1:3478" : "");
    }
  }
}

// Builds the agent directly, without IceTestPeer, because the test peer forbids UPnP and would
// hide the agent's own decision.
TEST(IceAgentTest, UpnpFollowsTurnModeWhenAllowed) {
  for (uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto library = std::make_shared<testing::RecordingIceLibrary>();
    IceAgentEnvironment environment;
    environment.library = library;
    // Keeps the agent on loopback; otherwise it would pick up the machine's real interfaces.
    environment.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    std::vector<IceServer> servers = {{"127.0.0.1", 3478, true, false, "u", "p", 0}};
    IceAgent agent(true, true, false, mode, true, FreshConfiguration(servers), {}, environment);
    // The seven callbacks are all null, since this test looks at nothing but the recorded request.
    ASSERT_EQ(agent.CreateIceAgent(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // The recording library never forwards UPnP on; it records the request.
    EXPECT_EQ(library->record().upnp, mode <= 1);
    agent.Stop();
  }
}

// With the multi-server extension the agent hands over one comma-separated list and leaves the
// single-server property empty. The description then advertises relay upgrade but not punching,
// which these capabilities and options do not enable.
TEST(IceAgentTest, ExtendedBackendGetsItsPropertiesAndOffersRelayUpgrade) {
  IceLibraryCapabilities caps;
  caps.stun_servers = true;
  caps.relay_upgrade_timeout = true;
  auto library = std::make_shared<testing::RecordingIceLibrary>(caps);
  IceTestPeerOptions options = LoopbackOptions(true);
  // The second server is an IPv6 literal; it must come out in square brackets, as its own colons
  // would otherwise run into the port.
  options.config = FreshConfiguration({{"127.0.0.1", 3478, false, false, "", "", 0},
                                       {"::1", 3479, false, false, "", "", 0}});
  options.environment.library = library;
  IceTestPeer peer(options);
  ASSERT_EQ(peer.Create(), 0);
  EXPECT_EQ(library->record().stun_servers, "127.0.0.1:3478,[::1]:3479");
  EXPECT_EQ(library->record().stun_server, "");
  const std::string sdp = peer.agent().GenerateLocalSdp();
  EXPECT_TRUE(SdpHasRelayUpgrade(sdp));
  EXPECT_TRUE(SdpHasP2pEnhancement(sdp));
  EXPECT_FALSE(SdpHasUdpPunch(sdp));
}

// Against an unmodified libnice the agent still works but must not promise extensions it cannot
// keep, so the lines are left out of the description and the gaps are logged.
TEST(IceAgentTest, StockBackendOffersNoExtensionLines) {
  LogCapture log;
  IceTestPeerOptions options = LoopbackOptions(true);
  options.environment.library = MakeStockNiceLibrary();
  IceTestPeer peer(options);
  ASSERT_EQ(peer.Create(), 0);
  EXPECT_TRUE(log.WaitFor("libnice has no relay upgrade extension; rebuild dependencies"));
  EXPECT_TRUE(log.WaitFor("libnice lacks ICE readiness diagnostics; rebuild dependencies"));
  const std::string sdp = peer.agent().GenerateLocalSdp();
  EXPECT_FALSE(SdpHasRelayUpgrade(sdp));
  EXPECT_FALSE(SdpHasUdpPunch(sdp));
  EXPECT_FALSE(peer.agent().IsUdpPunchSupported());
  // The library's stream appears three times: video, audio and data.
  EXPECT_NE(sdp.find("m=video"), std::string::npos);
  EXPECT_NE(sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(sdp.find("m=data"), std::string::npos);
  EXPECT_FALSE(ParseIceUfragFromSdp(sdp).empty());
  // Even though the input ends its line with a bare newline, the appended attributes use CRLF, and
  // the input itself is left as it is.
  const std::string with_dtls = peer.agent().AppendDtlsSdpAttributes("x\n");
  EXPECT_EQ(with_dtls, "x\na=x-sorvane-srtp-key-layout:rfc5764\r\na=fingerprint:sha-256 " +
                           peer.agent().local_fingerprint() + "\r\n");
  // A SHA-256 digest has 32 bytes: 64 hex digits plus 31 colons between the pairs make 95
  // characters.
  EXPECT_EQ(peer.agent().local_fingerprint().size(), 95u);
}

// Ports run from 1 to 65535 and a range must not be reversed. Signs, spaces and trailing
// characters are refused, but leading zeros are accepted, so 05000 reads as 5000. A single port
// comes back as a range whose two ends are equal.
TEST(IceAgentTest, ParseDirectUdpPortRangeTable) {
  struct Row {
    const char* text;
    bool ok;
    uint16_t first;
    uint16_t second;
  };
  const Row rows[] = {
      {"0", false, 0, 0},       {"65536", false, 0, 0},   {"5000-4000", false, 0, 0}, {"-5000", false, 0, 0},
      {"5000-", false, 0, 0},   {"+5000", false, 0, 0},   {" 5000", false, 0, 0},     {"5000 ", false, 0, 0},
      {"", false, 0, 0},        {"50a0", false, 0, 0},    {"1-2-3", false, 0, 0},     {"05000", true, 5000, 5000},
      {"5000", true, 5000, 5000}, {"5000-5010", true, 5000, 5010}, {"1-65535", true, 1, 65535},
      {"7-7", true, 7, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto range = ParseDirectUdpPortRange(row.text);
    // An ASSERT, because the range is dereferenced below whenever the row expects one.
    ASSERT_EQ(range.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(range->first, row.first);
      EXPECT_EQ(range->second, row.second);
    }
  }
}

// A mode past the last known one gives a printable name, not a null pointer, so callers can log
// any value.
TEST(IceAgentTest, TurnModeNames) {
  EXPECT_STREQ(TurnModeName(0), "disabled");
  EXPECT_STREQ(TurnModeName(1), "auto_udp_tcp");
  EXPECT_STREQ(TurnModeName(2), "force_udp");
  EXPECT_STREQ(TurnModeName(3), "force_tcp");
  EXPECT_STREQ(TurnModeName(4), "force_udp_tcp");
  EXPECT_STREQ(TurnModeName(5), "invalid");
}

// Each row breaks one condition of direct mode and keeps the others valid: both addresses of one
// family, unreliable transport, TURN disabled, SRTP on, parsable addresses and no loopback.
TEST(IceAgentTest, DirectModeRefusesUnsuitableSettings) {
  struct Row {
    const char* name;
    const char* local;
    const char* peer;
    bool reliable;
    uint8_t turn_mode;
    bool srtp;
  };
  const Row rows[] = {
      {"mixed kinds", "192.0.2.10", "2001:db8::1", false, 0, true},
      {"reliable", "192.0.2.10", "192.0.2.11", true, 0, true},
      {"turn mode", "192.0.2.10", "192.0.2.11", false, 1, true},
      {"no srtp", "192.0.2.10", "192.0.2.11", false, 0, false},
      {"bad address", "192.0.2.300", "192.0.2.11", false, 0, true},
      {"loopback", "127.0.0.1", "127.0.0.2", false, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IceAgentEnvironment environment;
    environment.allow_upnp = false;
    IceAgent agent(true, true, row.reliable, row.turn_mode, row.srtp, FreshConfiguration(),
                   {kDirectTraversalMode, row.local, row.peer}, environment);
    EXPECT_EQ(agent.CreateIceAgent(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  }
}

// Uses the controlled side because only there is the port range applied; the controlling side
// would ignore the bad value and succeed.
TEST(IceAgentTest, InvalidDirectPortRangeRaisesDirectError) {
  LogCapture log;
  // The range 9-1 is reversed and so cannot be parsed. The variable has to be set before Create,
  // which is where it is read.
  ASSERT_EQ(setenv("SORVANE_DIRECT_UDP_PORT_RANGE", "9-1", 1), 0);
  IceTestPeerOptions options;
  options.controlling = false;
  options.traversal = {kDirectTraversalMode, "192.0.2.10", "192.0.2.11"};
  IceTestPeer peer(options);
  EXPECT_EQ(peer.Create(), -1);
  // Removed before the remaining checks, so that later tests in the same process do not run with a
  // broken range.
  unsetenv("SORVANE_DIRECT_UDP_PORT_RANGE");
  EXPECT_TRUE(log.WaitFor("Invalid SORVANE_DIRECT_UDP_PORT_RANGE"));
  EXPECT_EQ(peer.direct_errors(), std::vector<int32_t>{6});
}

// Direct mode must reduce the library's setup to the one configured local address. Everything that
// would bring in other paths is offered here, yet none of it may reach the library.
TEST(IceAgentTest, DirectModePinsTheAddressAndSwitchesEverythingElseOff) {
  struct Row {
    const char* name;
    bool peer_address_extension;
    // Empty when the library lacks the extension: the peer address is then simply not handed over,
    // and creation still succeeds.
    const char* expected_peer_address;  // handed to the library
  };
  const Row rows[] = {
      {"stock libnice", false, ""},
      {"peer-address extension", true, "192.0.2.11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IceLibraryCapabilities caps;
    caps.stun_servers = true;
    caps.direct_peer_address = row.peer_address_extension;
    auto library = std::make_shared<testing::RecordingIceLibrary>(caps);
    IceAgentEnvironment environment;
    environment.library = library;
    environment.allow_upnp = true;
    // Offered as a decoy: the record must show the configured address alone, not this list.
    environment.local_addresses = [] { return std::vector<std::string>{"127.0.0.1", "127.0.0.2"}; };
    // Servers are listed, yet a direct session uses none of them.
    const IceServerConfiguration config = FreshConfiguration({{"127.0.0.1", 3478, false, false, "", "", 0},
                                                              {"127.0.0.1", 3478, true, false, "u", "p", 0},
                                                              {"127.0.0.1", 3479, true, true, "u", "p", 0}});
    // No gathering: nothing is sent to the documentation addresses.
    IceAgent agent(true, true, false, 0, true, config, {kDirectTraversalMode, "192.0.2.10", "192.0.2.11"},
                   environment);
    ASSERT_EQ(agent.CreateIceAgent(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    const auto record = library->record();
    EXPECT_EQ(record.local_addresses, std::vector<std::string>{"192.0.2.10"});
    EXPECT_FALSE(record.ice_tcp);
    EXPECT_FALSE(record.upnp);
    EXPECT_EQ(record.stun_server, "");
    EXPECT_EQ(record.stun_servers, "");
    EXPECT_TRUE(record.relays.empty());
    EXPECT_FALSE(record.force_relay);
    EXPECT_EQ(record.direct_peer_address, row.expected_peer_address);
    agent.Stop();
  }
}

// The range matters only where the direct session is also the controlled side. The other rows
// prove that the variable is ignored there and not even validated, since an invalid value neither
// fails the creation nor raises a direct error.
TEST(IceAgentTest, DirectPortRangeAppliesOnlyToTheControlledDirectSide) {
  struct Row {
    const char* name;
    bool direct;
    bool controlling;
    const char* range;
    guint expected_min;  // 0: no range applied
    guint expected_max;
  };
  const Row rows[] = {
      {"direct controlled, range", true, false, "5000-5010", 5000, 5010},
      {"direct controlled, one port", true, false, "06000", 6000, 6000},
      {"direct controlling", true, true, "5000-5010", 0, 0},
      {"direct controlling, invalid", true, true, "9-1", 0, 0},
      {"ice controlled", false, false, "5000-5010", 0, 0},
      {"ice controlled, invalid", false, false, "9-1", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    brennvale::testing::ScopedEnv env("SORVANE_DIRECT_UDP_PORT_RANGE", row.range);
    auto library = std::make_shared<testing::RecordingIceLibrary>();
    IceTestPeerOptions options = LoopbackOptions(row.controlling);
    // The other rows keep the default traversal, which makes them ordinary ICE sessions.
    if (row.direct) options.traversal = {kDirectTraversalMode, "192.0.2.10", "192.0.2.11"};
    options.environment.library = library;
    IceTestPeer peer(options);
    ASSERT_EQ(peer.Create(), 0);
    const auto record = library->record();
    EXPECT_EQ(record.port_min, row.expected_min);
    EXPECT_EQ(record.port_max, row.expected_max);
    if (row.expected_min != 0) {
      EXPECT_TRUE(log.WaitFor("Direct host ICE UDP port range: " + std::to_string(row.expected_min) + "-" +
                              std::to_string(row.expected_max)));
    }
    log.Sync();
    // Exactly one line when the range applies and none otherwise; the sync before it makes sure
    // that no late line is missed.
    EXPECT_EQ(log.Count("Direct host ICE UDP port range"), row.expected_min != 0 ? 1 : 0);
    EXPECT_EQ(log.Count("Invalid SORVANE_DIRECT_UDP_PORT_RANGE"), 0);
    EXPECT_TRUE(peer.direct_errors().empty());
  }
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::IceTestPeerOptions;

// A peer with a remote description accepted, but not connected.
struct HalfOpenPeer {
  HalfOpenPeer() : HalfOpenPeer(Options(true), Options(false)) {}
  // The remote peer only supplies a description and is never told about the local one, so ICE
  // cannot complete and no handshake starts by itself. A constructor cannot ASSERT, which is why
  // the outcome lands in created and each test has to check it first.
  HalfOpenPeer(IceTestPeerOptions local_options, IceTestPeerOptions remote_options)
      : local(std::move(local_options)), remote(std::move(remote_options)) {
    created = local.Create() == 0 && remote.Create() == 0 && local.GatherAndWait() && remote.GatherAndWait() &&
              local.agent().SetRemoteSdp(remote.Description()) == 0;
  }
  static IceTestPeerOptions Options(bool controlling) {
    IceTestPeerOptions options;
    options.controlling = controlling;
    options.local_addresses = {controlling ? "127.0.0.1" : "127.0.0.2"};
    return options;
  }
  IceTestPeer local;
  IceTestPeer remote;
  bool created = false;
};

// Records that arrive before the handshake has started are kept for later, but only within limits:
// at most 2048 bytes each and four of them. Of the hundred sent here 96 are dropped, and none
// leaks to the transport as data.
TEST(IceAgentInputTest, EarlyDtlsRecordsAreBounded) {
  HalfOpenPeer peer;
  ASSERT_TRUE(peer.created);
  IceAgent& agent = peer.local.agent();
  Deliver(agent, DtlsLikeDatagram(2049));  // too long to keep
  EXPECT_EQ(agent.queued_dtls_datagrams(), 0u);
  for (int i = 0; i < 100; ++i) Deliver(agent, DtlsLikeDatagram(2048));
  EXPECT_EQ(agent.queued_dtls_datagrams(), 4u);
  EXPECT_TRUE(peer.local.received().empty());
}

// A datagram counts as DTLS only with a complete 13-byte record header and a plausible version.
// Anything that fails this check belongs to the transport and must not be swallowed or queued.
TEST(IceAgentInputTest, ShortOrForeignDatagramsGoToTheTransport) {
  HalfOpenPeer peer;
  ASSERT_TRUE(peer.created);
  IceAgent& agent = peer.local.agent();
  Deliver(agent, DtlsLikeDatagram(12));                   // one byte short of a DTLS header
  Deliver(agent, {0xF3, 0x53, 0x50, 0x31, 0, 0, 0, 0});   // punch magic, punching inactive
  std::vector<uint8_t> wrong_version = DtlsLikeDatagram(40);
  // Changes the version from 0xFEFD to 0xFE01, while the type and the length still look right.
  wrong_version[2] = 0x01;
  Deliver(agent, wrong_version);
  EXPECT_EQ(peer.local.received().size(), 3u);
  EXPECT_EQ(agent.queued_dtls_datagrams(), 0u);
}

// This peer has no remote description at all, so there is no fingerprint to verify against. Its
// DTLS records are neither queued nor passed on as data.
TEST(IceAgentInputTest, DtlsRecordsWithoutNegotiationAreDropped) {
  LogCapture log;
  IceTestPeer peer(HalfOpenPeer::Options(true));
  ASSERT_EQ(peer.Create(), 0);
  Deliver(peer.agent(), DtlsLikeDatagram(64));
  EXPECT_TRUE(log.WaitFor("Ignoring DTLS record because DTLS was not negotiated"));
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(peer.agent().queued_dtls_datagrams(), 0u);
}

// Once punching is negotiated, a frame with the magic is taken out of the stream even when no
// runtime can use it. Only complete frames are held back: a datagram that ends inside the magic
// still reaches the transport.
TEST(IceAgentInputTest, PunchFramesStayOutOfTheTransportOncePunchingIsActive) {
  HalfOpenPeer peer(PunchOptions(true, true), PunchOptions(false, true));
  ASSERT_TRUE(peer.created);
  IceAgent& agent = peer.local.agent();
  ASSERT_TRUE(agent.punch_negotiated());
  Deliver(agent, {0xF3, 0x53, 0x50, 0x31, 0, 0, 0, 0});  // punch frame, no punch runtime to take it
  Deliver(agent, {0xF3, 0x53, 0x50});                    // too short for a punch frame
  Deliver(agent, {0x80, 0x60, 0, 1});
  const auto received = peer.local.received();
  // An ASSERT, since both entries are indexed next. Their order also shows that the datagrams on
  // either side of the frame were left untouched.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (std::vector<uint8_t>{0xF3, 0x53, 0x50}));
  EXPECT_EQ(received[1], (std::vector<uint8_t>{0x80, 0x60, 0, 1}));
}

// SetRemoteSdp works in steps, and this pins down which ones survive when the library rejects the
// description: the fingerprint, session id and relay timeout stay, while the ufrag and the punch
// negotiation do not.
TEST(IceAgentInputTest, DescriptionTheLibraryRefusesKeepsOnlyItsFingerprint) {
  LogCapture log;
  auto library = std::make_shared<testing::RecordingIceLibrary>(PunchCapabilities());
  IceTestPeer local(PunchOptions(true, true, library));
  IceTestPeer remote(PunchOptions(false, true));
  ASSERT_EQ(local.Create(), 0);
  ASSERT_EQ(remote.Create(), 0);
  const std::string good = remote.Description();
  // Our own checks pass, but the library cannot read the candidate line in
  // the stream's section; the ufrag differs from the good description's.
  std::string bad = good;
  // The attribute name with its colon is 12 characters long, so this is the index of the ufrag's
  // first character. Swapping that one for z, or for y if it is z already, always yields a
  // different ufrag of the same length.
  const size_t ufrag_at = bad.find("a=ice-ufrag:") + 12;
  bad[ufrag_at] = bad[ufrag_at] == 'z' ? 'y' : 'z';
  // Goes in right after the ufrag's line, which puts it inside the media section, where the
  // library parses candidates.
  bad.insert(bad.find('\n', ufrag_at) + 1, "a=candidate:unreadable\n");

  EXPECT_EQ(local.agent().SetRemoteSdp(bad), -1);
  EXPECT_TRUE(log.WaitFor("Failed to parse remote SDP"));
  EXPECT_FALSE(local.agent().punch_negotiated());
  // The steps before the library's parse kept their effect.
  EXPECT_NE(local.agent().punch_session_id(), 0u);
  EXPECT_EQ(library->record().relay_upgrade_timeout_ms, 30000);
  // Its fingerprint stays recorded: another one is refused now.
  EXPECT_EQ(local.agent().SetRemoteSdp(
                testing::ReplaceFingerprints(testing::RemoveLines(good, "a=x-sorvane-udp-punch-fingerprint:"))),
            -1);
  // Its ufrag was not recorded: the good description, with another ufrag, is accepted.
  EXPECT_EQ(local.agent().SetRemoteSdp(good), 0);
  EXPECT_TRUE(local.agent().punch_negotiated());
}

// Datagrams an agent sent, captured instead of reaching the network; the
// first `refused` ones are refused, as a firewall's output rule refuses them.
class Outbox {
 public:
  explicit Outbox(size_t refused = 0) : refused_(refused) {}
  // The hook holds a plain pointer to this outbox, so the outbox has to outlive the library that
  // calls it.
  testing::RecordingIceLibrary::SendHook Hook() {
    return [this](const uint8_t* data, size_t length) {
      // Sends come from the agent's thread while the test thread takes and counts, so each access
      // holds the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      if (refused_ > 0) {
        --refused_;
        return kSendRefused;
      }
      datagrams_.emplace_back(data, data + length);
      // Reports the full length as sent, as a working socket would.
      return static_cast<int>(length);
    };
  }
  // Hands over what has been captured and leaves the outbox empty, so that each datagram is taken
  // once.
  testing::Datagrams Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(datagrams_, {});
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.size();
  }

 private:
  std::mutex mutex_;
  size_t refused_;
  testing::Datagrams datagrams_;
};

// The DTLS server side of a session whose peer is a raw DTLS client: the
// agent has accepted a description (without candidates, so ICE stays silent)
// whose fingerprint is `peer_fingerprint`, and its sends go to the outbox.
struct RawPeerSession {
  // Leaves ready false at the first step that fails. An empty fingerprint keeps the one from the
  // generated description, which suits a client that presents no certificate.
  RawPeerSession(bool direct, const std::string& peer_fingerprint, size_t refused_sends = 0)
      : outbox(refused_sends) {
    IceTestPeerOptions options = LoopbackOptions(false);
    if (direct) options.traversal = {kDirectTraversalMode, "192.0.2.10", "192.0.2.11"};
    options.environment.library =
        std::make_shared<testing::RecordingIceLibrary>(IceLibraryCapabilities{}, false, outbox.Hook());
    server = std::make_unique<IceTestPeer>(options);
    // Exists only to produce a believable description, and is gone when the constructor returns.
    IceTestPeer described(LoopbackOptions(true));
    if (server->Create() != 0 || described.Create() != 0) return;
    std::string description = described.Description();
    if (!peer_fingerprint.empty()) description = testing::WithFingerprint(description, peer_fingerprint);
    ready = server->agent().SetRemoteSdp(description) == 0;
  }
  IceAgent& agent() { return server->agent(); }
  // The agent's handshake started, as the DTLS server.
  bool StartServer() {
    // The value -2 survives if the callback never runs, so a missed start cannot pass for the
    // success value 0.
    int started = -2;
    return RunOnAgent(agent(), [&] { started = agent().StartDtls(false); }) && started == 0;
  }
  // Delivers the whole batch in one callback, in order, so nothing else on the agent's thread can
  // come between two datagrams.
  bool DeliverAll(const testing::Datagrams& datagrams) {
    return RunOnAgent(agent(), [&] {
      for (const auto& datagram : datagrams) Deliver(agent(), datagram);
    });
  }
  // Plays the handshake between client and agent until the agent has a
  // verdict or failed (bounded).
  bool Handshake(testing::RawDtlsClient& client, testing::Datagrams to_agent) {
    // Each round gives the agent the client's datagrams and then the client the agent's answers.
    // True only says that the rounds were played; the caller still has to check for the verdict,
    // since six rounds may end without one.
    for (int round = 0; round < 6 && !agent().dtls_verified() && !agent().failed(); ++round) {
      if (!DeliverAll(to_agent)) return false;
      to_agent = client.Exchange(outbox.Take());
    }
    return true;
  }

  // Declared before the server and therefore destroyed after it, because the server's library
  // keeps calling the outbox through its hook.
  Outbox outbox;
  std::unique_ptr<IceTestPeer> server;
  bool ready = false;
};

// DTLS itself allows a client without a certificate, so the handshake finishes and the agent has
// to refuse the peer on its own afterwards.
TEST(IceAgentRawPeerTest, PeerWithoutCertificateFailsTheSession) {
  struct Row {
    const char* name;
    bool direct;
    // A direct session also raises error 7 through its own callback; an ordinary ICE session
    // reports only the failed state.
    std::vector<int32_t> direct_errors;
  };
  const Row rows[] = {
      {"ice session", false, {}},
      {"direct session", true, {7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    RawPeerSession session(row.direct, "");
    ASSERT_TRUE(session.ready);
    IceAgent& agent = session.agent();
    int started = -2;
    ASSERT_TRUE(RunOnAgent(agent, [&] { started = agent.StartDtls(false); }));
    ASSERT_EQ(started, 0);
    testing::RawDtlsClient client;  // no certificate to present
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(session.Handshake(client, client.Exchange()));
    EXPECT_TRUE(client.finished()) << "the handshake itself completes";
    EXPECT_TRUE(log.WaitFor("DTLS peer certificate missing"));
    EXPECT_TRUE(agent.failed());
    EXPECT_FALSE(agent.dtls_verified());
    EXPECT_EQ(session.server->dtls_done_count(), 0);
    const std::vector<int> states = session.server->states();
    // State 5 is the failed state, and it must be reported exactly once.
    EXPECT_EQ(std::count(states.begin(), states.end(), 5), 1);
    EXPECT_EQ(session.server->direct_errors(), row.direct_errors);
  }
}

// A datagram the socket refuses is lost, not the end of the handshake: the
// agent sends its flight again when the retransmission timer fires.
TEST(IceAgentRawPeerTest, ARefusedFlightIsSentAgainOnTheRetransmissionTimer) {
  LogCapture log;
  std::optional<DtlsIdentity> identity = GenerateDtlsIdentity(1);
  ASSERT_TRUE(identity);
  // The last argument makes the outbox refuse one send, which hits the first datagram of the
  // agent's first answer.
  RawPeerSession session(false, identity->fingerprint, 1);
  ASSERT_TRUE(session.ready);
  IceAgent& agent = session.agent();
  ASSERT_TRUE(session.StartServer());
  // The client gets a pointer to the identity, so the identity has to stay alive as long as the
  // client does.
  testing::RawDtlsClient client(&*identity);
  // The answer to the hello loses its first datagram; the rest of it is lost here too.
  ASSERT_TRUE(session.DeliverAll(client.Exchange()));
  EXPECT_FALSE(agent.failed());
  // Throws away what did get through, leaving the client with nothing from the first flight.
  session.outbox.Take();
  // Nothing more is delivered to the agent meanwhile, so the outbox can fill again only through
  // its retransmission timer.
  ASSERT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] { return session.outbox.size() > 0; }));
  ASSERT_TRUE(session.Handshake(client, client.Exchange(session.outbox.Take())));
  EXPECT_TRUE(client.finished());
  EXPECT_TRUE(agent.dtls_verified());
  EXPECT_FALSE(agent.failed());
  EXPECT_EQ(session.server->dtls_done_count(), 1);
  log.Sync();
  EXPECT_EQ(log.Count("DTLS packet processing failed"), 0);
}

// The queue must be read first in, first out. If another client's hello were read first, the agent
// would answer a peer whose certificate it does not expect, and verification could not succeed.
TEST(IceAgentRawPeerTest, EarlyRecordsAreReadInArrivalOrder) {
  std::optional<DtlsIdentity> identity = GenerateDtlsIdentity(1);
  ASSERT_TRUE(identity);
  RawPeerSession session(false, identity->fingerprint);
  ASSERT_TRUE(session.ready);
  IceAgent& agent = session.agent();
  // Four clients race; only the first holds the expected certificate. Each
  // hello is record 0 of epoch 0, so the engine answers the first it reads
  // and drops the others as replays.
  testing::RawDtlsClient first(&*identity);
  testing::RawDtlsClient others[3];
  testing::Datagrams hellos = first.Exchange();
  // The test counts on one datagram per hello: four hellos then fill the queue's four places
  // exactly, and none is dropped.
  ASSERT_EQ(hellos.size(), 1u);
  for (auto& other : others) {
    testing::Datagrams hello = other.Exchange();
    ASSERT_EQ(hello.size(), 1u);
    hellos.push_back(hello.front());
  }
  ASSERT_TRUE(session.DeliverAll(hellos));
  EXPECT_EQ(agent.queued_dtls_datagrams(), 4u);
  int started = -2;
  ASSERT_TRUE(RunOnAgent(agent, [&] { started = agent.StartDtls(false); }));
  ASSERT_EQ(started, 0);
  // Starting the handshake reads the whole queue at once, so nothing is left to be replayed later.
  EXPECT_EQ(agent.queued_dtls_datagrams(), 0u);
  ASSERT_TRUE(session.Handshake(first, first.Exchange(session.outbox.Take())));
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(agent.dtls_verified());
  EXPECT_EQ(session.server->dtls_done_count(), 1);
}

// The session is first brought to a verified state, so the failure below can only come from the
// close and not from the handshake.
TEST(IceAgentRawPeerTest, APeerClosingDtlsAfterTheHandshakeFailsTheSession) {
  LogCapture log;
  std::optional<DtlsIdentity> identity = GenerateDtlsIdentity(1);
  ASSERT_TRUE(identity);
  RawPeerSession session(false, identity->fingerprint);
  ASSERT_TRUE(session.ready);
  IceAgent& agent = session.agent();
  ASSERT_TRUE(session.StartServer());
  testing::RawDtlsClient client(&*identity);
  ASSERT_TRUE(session.Handshake(client, client.Exchange()));
  ASSERT_TRUE(agent.dtls_verified());
  ASSERT_FALSE(agent.failed());
  // A peer that ends DTLS takes the keys with it: the session cannot go on.
  const testing::Datagrams close = client.Close();
  ASSERT_FALSE(close.empty());
  ASSERT_TRUE(session.DeliverAll(close));
  // Error 6 is OpenSSL's SSL_ERROR_ZERO_RETURN, which it gives when the peer has closed the
  // connection in an orderly way.
  EXPECT_TRUE(log.WaitFor("DTLS packet processing failed, err=6"));
  EXPECT_TRUE(agent.failed());
  const std::vector<int> states = session.server->states();
  EXPECT_EQ(std::count(states.begin(), states.end(), 5), 1);
}

// Anyone can send such records to an open socket, so they must not end a handshake that is still
// waiting for its real peer.
TEST(IceAgentInputTest, MalformedDtlsRecordsAreDiscarded) {
  LogCapture log;
  HalfOpenPeer peer;
  ASSERT_TRUE(peer.created);
  IceAgent& agent = peer.local.agent();
  int started = -2;
  ASSERT_TRUE(RunOnAgent(agent, [&] { started = agent.StartDtls(false); }));
  ASSERT_EQ(started, 0);
  EXPECT_TRUE(log.WaitFor("DTLS handshake started, awaiting peer packets..."));
  std::vector<uint8_t> garbage = DtlsLikeDatagram(300);
  // Keeps the type and version and scrambles the rest. Bytes 11 and 12 become 151 and 188, a
  // claimed record length of 38844, while only 287 bytes follow the 13-byte header. The epoch,
  // bytes 3 and 4, is wrong as well.
  for (size_t i = 3; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(RunOnAgent(agent, [&] { Deliver(agent, garbage); }));
  }
  // The engine discards records it cannot read, as DTLS does; nothing piles
  // up, nothing reaches the transport, and the handshake stays open.
  EXPECT_EQ(agent.queued_dtls_datagrams(), 0u);
  EXPECT_TRUE(peer.local.received().empty());
  EXPECT_FALSE(agent.dtls_verified());
  EXPECT_FALSE(agent.failed());
  const std::vector<int> states = peer.local.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), 5), 0);
}

TEST(IceAgentInputTest, BadDescriptionsAreRefused) {
  HalfOpenPeer peer;
  ASSERT_TRUE(peer.created);
  // The remote peer has not been given a description yet, which makes it the one whose first
  // acceptance can be tested.
  IceAgent& fresh = peer.remote.agent();
  const std::string good = peer.local.Description();
  struct Row {
    const char* name;
    std::string sdp;
  };
  const Row rows[] = {
      {"empty", ""},
      {"no ufrag", testing::RemoveLines(good, "a=ice-ufrag:")},
      {"broken fingerprint", good + "a=fingerprint:sha-256 00\r\n"},
      {"oversized", good + std::string(70000, 'x')},
      {"embedded nul", good + std::string(1, '\0')},
      {"garbage", "\x01\x02\xff\n\n\n=\n"},
      {"only fingerprints", "a=fingerprint:sha-256 " + peer.local.agent().local_fingerprint() + "\r\n"},
  };
  // None of these refusals may get in the way of the good description that follows, which has to
  // be accepted as the first one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fresh.SetRemoteSdp(row.sdp), -1);
  }
  // The first accepted ufrag stays: another one is an ICE restart.
  ASSERT_EQ(fresh.SetRemoteSdp(good), 0);
  std::string other = good;
  const size_t at = other.find("a=ice-ufrag:") + 12;
  other[at] = other[at] == 'z' ? 'y' : 'z';
  // From here on each variant changes one thing that the first acceptance fixed: the ufrag, then
  // the fingerprint, then the key layout. Repeating the same description remains allowed.
  EXPECT_EQ(fresh.SetRemoteSdp(other), -1);
  EXPECT_EQ(fresh.SetRemoteSdp(testing::ReplaceFingerprints(good)), -1);
  EXPECT_EQ(fresh.SetRemoteSdp(testing::RemoveLines(good, "a=x-sorvane-srtp-key-layout:")), -1);
  EXPECT_EQ(fresh.SetRemoteSdp(good), 0);
}

// Covers text that is cut short, a bad address, a port out of range and an overlong line. A
// well-formed candidate of the same shape is accepted afterwards, so the refusals come from the
// defects and not from the agent's state.
TEST(IceAgentInputTest, BadCandidatesAreRefused) {
  LogCapture log;
  HalfOpenPeer peer;
  ASSERT_TRUE(peer.created);
  IceAgent& agent = peer.local.agent();
  const char* rows[] = {
      "",
      "garbage",
      "a=candidate:",
      "a=candidate:1 1 UDP",
      "a=candidate:1 1 UDP 2013266431 not-an-address 5000 typ host",
      "a=candidate:1 1 UDP 2013266431 127.0.0.2 99999999 typ host",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(agent.AddRemoteCandidate(row), -1);
  }
  EXPECT_EQ(agent.AddRemoteCandidate("a=candidate:1 1 UDP 2013266431 127.0.0.2 " + std::string(5000, '9') + " typ host"),
            -1);
  // Correct in every other respect, but the agent runs a single component, so component 2 is
  // refused with a log line of its own.
  EXPECT_EQ(agent.AddRemoteCandidate("a=candidate:1 2 UDP 2013266431 127.0.0.2 5000 typ host"), -1);
  EXPECT_TRUE(log.WaitFor("Reject ICE candidate for unsupported component 2"));
  EXPECT_EQ(agent.AddRemoteCandidate("a=candidate:1 1 UDP 2013266431 127.0.0.2 5000 typ host"), 0);
  // Never created, so each call has to refuse without a library agent behind it; the description
  // comes back empty instead of as an error code.
  IceTestPeer inactive(HalfOpenPeer::Options(true));
  EXPECT_EQ(inactive.agent().AddRemoteCandidate("a=candidate:1 1 UDP 2013266431 127.0.0.2 5000 typ host"), -1);
  EXPECT_TRUE(log.WaitFor("Cannot add remote candidate to an inactive ICE agent"));
  EXPECT_EQ(inactive.agent().SetRemoteCandidateGatheringDone(), -1);
  EXPECT_EQ(inactive.agent().GatherCandidates(), -1);
  EXPECT_EQ(inactive.agent().GenerateLocalSdp(), "");
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::RecordingIceLibrary;

// The default sample age is generous, so samples go stale only in the test that asks for a shorter
// one.
PunchConfig DriverConfig(uint32_t trigger_delay_ms, uint32_t sample_max_age_ms = 15000) {
  PunchConfig config;
  config.enabled = 1;
  config.trigger_delay_ms = trigger_delay_ms;
  config.sample_max_age_ms = sample_max_age_ms;
  return config;
}

// Compared directly with the agent's millisecond times. On Linux steady_clock and GLib's monotonic
// clock, which the faked deadline uses, count from the same origin.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Two loopback agents that negotiated punching and verified DTLS. The
// offerer's library reports its selected pair as relayed (or not) and a
// punch window that the test moves; only the offerer gets mapping samples.
struct PunchDriverPair {
  // The initializers rely on the member order below: the libraries and the deadline have to exist
  // before the peers that are built from them.
  explicit PunchDriverPair(PunchConfig config, bool relayed = true, int64_t deadline_from_now_ms = 20000)
      : library(std::make_shared<RecordingIceLibrary>(PunchCapabilities())),
        answerer_library(std::make_shared<RecordingIceLibrary>(PunchCapabilities())),
        deadline_us(std::make_shared<std::atomic<int64_t>>(g_get_monotonic_time() + deadline_from_now_ms * 1000)),
        offerer(Options(config, library, true)),
        answerer(Options(config, answerer_library, false)) {
    for (RecordingIceLibrary* each : {library.get(), answerer_library.get()}) {
      // The window function holds its own share of the deadline, so MoveDeadline takes effect on
      // both sides at the next read and the value outlives this struct if a library does.
      each->SetPunchWindow({relayed, [deadline = deadline_us] { return deadline->load(); }});
    }
    // Needs DTLS finished on both sides, because the punch driver refuses to start before the peer
    // is verified.
    connected = offerer.Create() == 0 && answerer.Create() == 0 && ConnectPeers(offerer, answerer) &&
                offerer.agent().punch_negotiated() && offerer.WaitForDtlsDone() && answerer.WaitForDtlsDone();
  }
  static testing::IceTestPeerOptions Options(PunchConfig config, std::shared_ptr<RecordingIceLibrary> library,
                                             bool controlling) {
    testing::IceTestPeerOptions options = PunchOptions(controlling, true, library);
    options.environment.punch_config = config;
    // The runtime punches only from an address of a local interface.
    options.local_addresses = {"127.0.0.1"};
    return options;
  }
  IceAgent& agent() { return offerer.agent(); }
  // A negative argument puts the deadline in the past. The agent notices when it next reads the
  // deadline, not at once.
  void MoveDeadline(int64_t from_now_ms) { deadline_us->store(g_get_monotonic_time() + from_now_ms * 1000); }

  // Two consistent samples of the selected pair's local socket from two
  // servers; the mapping becomes usable and the driver is asked to start.
  void ReportSamples(guint first_sequence) { ReportSamplesTo(offerer, *library, "203.0.113.1", first_sequence); }
  // Static so that a test can feed the answerer too. An ASSERT in here only leaves this function,
  // so a failure shows up in the caller as missing samples.
  static void ReportSamplesTo(IceTestPeer& peer, RecordingIceLibrary& peer_library, const char* mapped_ip,
                              guint first_sequence) {
    IceAgent& agent = peer.agent();
    NiceAddress base{};
    ASSERT_TRUE(RunOnAgent(agent, [&] {
      // The samples have to carry the selected pair's local address, since PunchTick looks for a
      // snapshot of exactly that socket.
      base = peer_library.SelectedPair(agent.nice_agent(), agent.stream_id(), 1).local;
    }));
    ASSERT_TRUE(nice_address_is_valid(&base));
    // On the agent's thread, where libnice tells its mappings: both arrive
    // before anything they start runs there.
    ASSERT_TRUE(RunOnAgent(agent, [&] {
      for (const char* server : {"198.51.100.2", "198.51.100.3"}) {
        NiceCandidatePtr mapping(nice_candidate_new(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE));
        mapping->stream_id = agent.stream_id();
        mapping->component_id = 1;
        nice_address_set_from_string(&mapping->addr, mapped_ip);
        nice_address_set_port(&mapping->addr, 40000);
        mapping->base_addr = base;
        // Counts up once per server, so one call uses two sequence numbers: a call with 1 sends 1
        // and 2, and the next call passes 3.
        IceAgent::OnStunMappingStatic(agent.nice_agent(), mapping.get(), const_cast<gchar*>(server), 3478,
                                      first_sequence++, &agent);
      }
    }));
    ASSERT_TRUE(RunOnAgent(agent, [] {}));  // the dispatched start has run
  }
  bool WaitFor(const std::function<bool(const RecordingIceLibrary::Record&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Fetches a new record on each poll, so the predicate always sees the library's latest state.
    return brennvale::testing::WaitUntil(timeout, [&] { return done(library->record()); });
  }
  static bool HelloSent(const RecordingIceLibrary::Record& record) { return !record.punch_frames_sent_ms.empty(); }

  std::shared_ptr<RecordingIceLibrary> library;
  std::shared_ptr<RecordingIceLibrary> answerer_library;
  std::shared_ptr<std::atomic<int64_t>> deadline_us;
  IceTestPeer offerer;
  IceTestPeer answerer;
  bool connected = false;
};

struct SelectedPairRow {
  const char* name;
  bool relayed;
};

class IceAgentPunchSelectedPairTest : public ::testing::TestWithParam<SelectedPairRow> {};

// Punching is worth trying only when traffic goes through a relay. With a direct pair the driver
// must not even connect the packet handler, and the session stays open for a later attempt.
TEST_P(IceAgentPunchSelectedPairTest, OnlyARelayedPairStartsTheTick) {
  PunchDriverPair pair(DriverConfig(0), GetParam().relayed);
  ASSERT_TRUE(pair.connected);
  EXPECT_GT(pair.agent().punch_deadline_ms(), SteadyMs());  // read when the component became ready
  pair.ReportSamples(1);
  if (GetParam().relayed) {
    // The runtime's hello goes out over the ICE path.
    ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent));
    EXPECT_EQ(pair.library->record().punch_packet_connects.size(), 1u);
    // Finished does not mean over: the flag is set as soon as a snapshot has been chosen, while
    // the runtime is still at work.
    EXPECT_TRUE(pair.agent().punch_finished());
  } else {
    const RecordingIceLibrary::Record record = pair.library->record();
    EXPECT_TRUE(record.punch_packet_connects.empty());
    EXPECT_TRUE(record.punch_frames_sent_ms.empty());
    EXPECT_FALSE(pair.agent().punch_finished());
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, IceAgentPunchSelectedPairTest,
                         ::testing::Values(SelectedPairRow{"relayed", true}, SelectedPairRow{"direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class IceAgentPunchTriggerTest : public ::testing::TestWithParam<uint32_t> {};

// The delay counts from the moment the pair became relayed, not from the samples, so the samples
// are reported early and the first hello is timed against the relayed pair.
TEST_P(IceAgentPunchTriggerTest, FirstAttemptWaitsTheTriggerDelayAfterTheRelayedPair) {
  const uint32_t delay = GetParam();
  PunchDriverPair pair(DriverConfig(delay));
  ASSERT_TRUE(pair.connected);
  const int64_t relayed_at = pair.agent().relayed_pair_time_ms();
  ASSERT_NE(relayed_at, 0);
  pair.ReportSamples(1);
  // With a delay of 2000 the samples must be in before 1000 ms have passed; otherwise too little
  // of the wait would remain to prove anything.
  ASSERT_LT(SteadyMs(), relayed_at + delay / 2) << "the session took too long to set up for this check";
  // The tick is already running and its handler connected, although no hello may go out yet.
  EXPECT_EQ(pair.library->record().punch_packet_connects.size(), 1u);
  ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent, std::chrono::milliseconds(delay) + std::chrono::seconds(10)));
  EXPECT_GE(pair.library->record().punch_frames_sent_ms.front() - relayed_at, int64_t{delay});
}

INSTANTIATE_TEST_SUITE_P(Delays, IceAgentPunchTriggerTest, ::testing::Values(2000u, 4000u),
                         [](const auto& info) { return "ms" + std::to_string(info.param); });

TEST(IceAgentPunchDriverTest, PastTheDeadlineNothingStartsAndPunchingIsFinished) {
  {
    // Already passed when the component became ready: no tick at all.
    PunchDriverPair pair(DriverConfig(0), true, -1000);
    ASSERT_TRUE(pair.connected);
    ASSERT_NE(pair.agent().punch_deadline_ms(), 0);
    EXPECT_FALSE(pair.agent().punch_finished());
    pair.ReportSamples(1);
    EXPECT_TRUE(pair.agent().punch_finished());
    // Finished for the session: a later mapping starts nothing either.
    pair.ReportSamples(3);
    EXPECT_TRUE(pair.library->record().punch_packet_connects.empty());
    EXPECT_TRUE(pair.library->record().punch_frames_sent_ms.empty());
  }
  {
    // Passed while the tick waits for the trigger delay.
    PunchDriverPair pair(DriverConfig(3000));
    ASSERT_TRUE(pair.connected);
    pair.ReportSamples(1);
    ASSERT_EQ(pair.library->record().punch_packet_connects.size(), 1u);
    // The agent still holds the old deadline, about twenty seconds ahead. Only after the trigger
    // delay does PunchTick read it again and find it passed, hence the wait.
    pair.MoveDeadline(-1);
    ASSERT_TRUE(pair.WaitFor([](const auto& r) { return !r.punch_packet_disconnects.empty(); }));
    EXPECT_TRUE(pair.agent().punch_finished());
    EXPECT_TRUE(pair.library->record().punch_frames_sent_ms.empty());
  }
}

TEST(IceAgentPunchDriverTest, PunchFrameBeforeTheRuntimeIsDropped) {
  // A delay this long keeps the tick waiting for the whole test, so no runtime is created.
  PunchDriverPair pair(DriverConfig(15000));
  ASSERT_TRUE(pair.connected);
  pair.ReportSamples(1);
  ASSERT_EQ(pair.library->record().punch_packet_connects.size(), 1u);  // waiting, no runtime yet
  const size_t before = pair.offerer.received_count();
  ASSERT_TRUE(RunOnAgent(pair.agent(), [&] {
    Deliver(pair.agent(), {0xF3, 0x53, 0x50, 0x31, 0, 0, 0, 0});
    // Follows the frame as a marker: once it has arrived the frame has been handled too, and
    // exactly one new datagram proves that the frame was dropped.
    Deliver(pair.agent(), {0x80, 0x60, 0, 1});
  }));
  ASSERT_TRUE(pair.offerer.WaitForReceived(before + 1));
  EXPECT_EQ(pair.offerer.received().back(), (std::vector<uint8_t>{0x80, 0x60, 0, 1}));
  EXPECT_EQ(pair.offerer.received_count(), before + 1);
  EXPECT_FALSE(pair.agent().punch_finished());
}

TEST(IceAgentPunchDriverTest, StoppingDuringAnAttemptStopsTheRuntimeWithDisconnect) {
  LogCapture log;
  PunchDriverPair pair(DriverConfig(0));
  ASSERT_TRUE(pair.connected);
  pair.ReportSamples(1);
  ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent));
  log.Sync();
  ASSERT_EQ(log.Count("UDP punch stopped"), 0);
  // Read before Stop, because the runtime was given this generation as its owner token and the
  // recorded stop has to carry the same number.
  const uint64_t generation = pair.agent().generation();
  pair.agent().Stop();
  log.Sync();
  EXPECT_EQ(log.Count("UDP punch stopped: reason=disconnect"), 1);
  const RecordingIceLibrary::Record record = pair.library->record();
  EXPECT_EQ(record.punch_stops, (std::vector<std::pair<uint64_t, bool>>{{generation, true}}));
  // Every handler that was connected is disconnected again, with the same ids in the same order.
  EXPECT_EQ(record.punch_packet_disconnects, record.punch_packet_connects);
  EXPECT_TRUE(pair.agent().punch_finished());
  // A new session may punch again.
  ASSERT_EQ(pair.offerer.Create(), 0);
  // Creation clears the finished flag and the old deadline; without that the second session could
  // never punch.
  EXPECT_FALSE(pair.agent().punch_finished());
  EXPECT_EQ(pair.agent().punch_deadline_ms(), 0);
}

TEST(IceAgentPunchDriverTest, RuntimeThatEndsItsAttemptEndsTheTick) {
  LogCapture log;
  PunchDriverPair pair(DriverConfig(0));
  ASSERT_TRUE(pair.connected);
  pair.ReportSamples(1);
  ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent));
  // The pair turns direct in the middle of the attempt, so the runtime has nothing left to gain.
  // Its Tick returns false and the driver cleans up the timer and the handler.
  pair.library->SetSelectedRelayed(false);
  ASSERT_TRUE(pair.WaitFor([](const auto& r) { return !r.punch_packet_disconnects.empty(); }));
  EXPECT_TRUE(log.WaitFor("UDP punch stopped: reason=direct_selected"));
  EXPECT_TRUE(pair.agent().punch_finished());
  // The runtime stays until the agent stops; it is stopped only once.
  pair.agent().Stop();
  log.Sync();
  // The driver calls Stop on the runtime after it ended by itself, and again when the agent stops,
  // yet only the first ending may be logged.
  EXPECT_EQ(log.Count("UDP punch stopped"), 1);
}

TEST(IceAgentPunchDriverTest, AttemptWithoutASnapshotLeavesPunchingOpenForALaterSample) {
  // The first samples are stale by the time the trigger delay has passed.
  PunchDriverPair pair(DriverConfig(3000, 1000));
  ASSERT_TRUE(pair.connected);
  pair.ReportSamples(1);
  // Samples taken no later than 2000 ms after the relayed pair are over 1000 ms old when the tick
  // acts at 3000 ms, which is past the configured age. A slower setup would leave them fresh and
  // void the test.
  ASSERT_LT(SteadyMs(), pair.agent().relayed_pair_time_ms() + 2000) << "the session took too long to set up";
  ASSERT_TRUE(pair.WaitFor([](const auto& r) { return !r.punch_packet_disconnects.empty(); }));
  // The failed attempt chose no snapshot, so it did not use up the session's chance to punch.
  EXPECT_FALSE(pair.agent().punch_finished());
  EXPECT_TRUE(pair.library->record().punch_frames_sent_ms.empty());
  // Fresh samples start a second attempt at once, which finds its snapshot.
  pair.ReportSamples(3);
  ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent));
  // One connection for each attempt: the first ended without a runtime, the second led to the
  // hello. The trigger delay is long over by then, so the second tick does not wait again.
  EXPECT_EQ(pair.library->record().punch_packet_connects.size(), 2u);
  EXPECT_TRUE(pair.agent().punch_finished());
}

TEST(IceAgentPunchDriverTest, PunchFramesOnTheIcePathReachTheRuntime) {
  PunchDriverPair pair(DriverConfig(0));
  ASSERT_TRUE(pair.connected);
  pair.ReportSamples(1);
  ASSERT_TRUE(pair.WaitFor(PunchDriverPair::HelloSent));
  // The answerer's hello reaches the offerer's runtime, which answers with
  // more than hellos: a plan, or a stop when these made-up mappings cannot
  // be punched.
  PunchDriverPair::ReportSamplesTo(pair.answerer, *pair.answerer_library, "203.0.113.2", 1);
  EXPECT_TRUE(pair.WaitFor([](const RecordingIceLibrary::Record& record) {
    // Hellos alone would prove nothing, as the offerer sends them unprompted. Any other kind shows
    // that a frame from the answerer got through to the runtime.
    return std::any_of(record.punch_kinds_sent.begin(), record.punch_kinds_sent.end(),
                       [](uint8_t kind) { return kind != static_cast<uint8_t>(punch::Kind::Hello); });
  }));
}

}  // namespace
}  // namespace sorvane
