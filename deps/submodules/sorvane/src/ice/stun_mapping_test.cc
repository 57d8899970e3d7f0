#include "ice/stun_mapping.h"

#include <address.h>
#include <candidate.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorvane {
namespace {

StunMappingSample Sample(const char* host, uint16_t port, const char* mapped, uint16_t mapped_port, uint32_t seq) {
  return {host, port, mapped, mapped_port, seq};
}

TEST(StunMappingTest, ClassifyTable) {
  struct Row {
    const char* name;
    std::vector<StunMappingSample> samples;
    const char* mapping;
    const char* pattern;
    int32_t step;
    size_t used;
  };
  const Row rows[] = {
      {"none", {}, "insufficient-samples", "unknown", 0, 0},
      {"one", {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1)}, "insufficient-samples", "unknown", 0, 1},
      {"one host, two ports, one mapping",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.2", 3479, "203.0.113.1", 40000, 2)},
       "insufficient-destination-diversity", "stable", 0, 2},
      {"two hosts, one mapping",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 40000, 2)},
       "endpoint-independent", "stable", 0, 2},
      {"two hosts, two ports",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 40002, 2)},
       "destination-dependent", "unknown", 0, 2},
      {"linear by sequence, given out of order",
       {Sample("198.51.100.4", 3478, "203.0.113.1", 40004, 9), Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 3),
        Sample("198.51.100.3", 3478, "203.0.113.1", 40002, 5)},
       "destination-dependent", "linear-observed", 2, 3},
      {"falling step",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40010, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 40007, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 40004, 3)},
       "destination-dependent", "linear-observed", -3, 3},
      {"irregular",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 40002, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 40005, 3)},
       "destination-dependent", "irregular-observed", 0, 3},
      {"step 1024 is linear",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 10000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 11024, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 12048, 3)},
       "destination-dependent", "linear-observed", 1024, 3},
      {"step 1025 is irregular",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 10000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 11025, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 12050, 3)},
       "destination-dependent", "irregular-observed", 0, 3},
      {"equal sequence numbers are not linear",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 40002, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 40004, 2)},
       "destination-dependent", "irregular-observed", 0, 3},
      {"two mapped addresses have no port pattern",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.7", 40002, 2),
        Sample("198.51.100.4", 3478, "203.0.113.1", 40004, 3)},
       "destination-dependent", "unknown", 0, 3},
      {"mapped port 0 does not count",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.3", 3478, "203.0.113.1", 0, 2)},
       "insufficient-samples", "unknown", 0, 1},
      {"incomplete samples do not count",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("", 3478, "203.0.113.1", 40002, 2),
        Sample("198.51.100.3", 0, "203.0.113.1", 40002, 3), Sample("198.51.100.4", 3478, "", 40002, 4)},
       "insufficient-samples", "unknown", 0, 1},
      {"a repeated destination counts once, the first kept",
       {Sample("198.51.100.2", 3478, "203.0.113.1", 40000, 1), Sample("198.51.100.2", 3478, "203.0.113.1", 40002, 2),
        Sample("198.51.100.3", 3478, "203.0.113.1", 40000, 3)},
       "endpoint-independent", "stable", 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StunMappingClassification c = ClassifyStunMapping(row.samples);
    EXPECT_EQ(c.mapping, row.mapping);
    EXPECT_EQ(c.port_pattern, row.pattern);
    EXPECT_EQ(c.step, row.step);
    EXPECT_EQ(c.samples, row.used);
  }
}

TEST(StunMappingTest, SampleStoreKeepsAtMost64KeysOf32Samples) {
  StunSampleStore store;
  for (size_t i = 0; i < StunSampleStore::kMaxKeys; ++i) {
    const std::string key = "1/1/10.0.0.1:" + std::to_string(1000 + i);
    ASSERT_TRUE(store.Add(key, Sample("198.51.100.2", 3478, "203.0.113.1", 1, 1)));
  }
  EXPECT_FALSE(store.Add("1/1/10.0.0.1:9999", Sample("198.51.100.2", 3478, "203.0.113.1", 1, 1)));
  // A known key still takes samples, up to 32.
  for (uint32_t seq = 2; seq <= StunSampleStore::kMaxSamplesPerKey; ++seq) {
    const auto samples = store.Add("1/1/10.0.0.1:1000", Sample("198.51.100.2", 3478, "203.0.113.1", 1, seq));
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), seq);
    EXPECT_EQ(samples->back().sequence, seq);
  }
  EXPECT_FALSE(store.Add("1/1/10.0.0.1:1000", Sample("198.51.100.2", 3478, "203.0.113.1", 1, 33)));
  EXPECT_EQ(store.size(), StunSampleStore::kMaxKeys);
  store.Clear();
  EXPECT_TRUE(store.Add("1/1/10.0.0.1:9999", Sample("198.51.100.2", 3478, "203.0.113.1", 1, 1)));
}

TEST(StunMappingTest, BaseKeyNamesStreamComponentAndSocket) {
  NiceAddress base;
  nice_address_init(&base);
  ASSERT_TRUE(nice_address_set_from_string(&base, "10.52.0.1"));
  nice_address_set_port(&base, 50123);
  EXPECT_EQ(StunMappingBaseKey(3, 1, base), "3/1/10.52.0.1:50123");
}

std::vector<uint16_t> Observe(PredictedPortStore& store, const std::string& key, const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> last;
  for (uint16_t port : ports) last = store.PredictRemotePorts(key, port);
  return last;
}

TEST(StunMappingTest, PredictRemotePortsTable) {
  struct Row {
    const char* name;
    std::vector<uint16_t> observed;
    std::vector<uint16_t> predicted;  // from the last observation
  };
  const Row rows[] = {
      {"one port", {5000}, {}},
      {"two ports spread around the latest", {5000, 5010}, {5011, 5009, 5012, 5008, 5013, 5007, 5014, 5006}},
      {"a constant step continues", {5000, 5010, 5020}, {5030, 5040, 5050, 5060, 5070, 5080, 5090, 5100}},
      {"a falling step continues", {6000, 5990, 5980}, {5970, 5960, 5950, 5940, 5930, 5920, 5910, 5900}},
      {"a step above 64 spreads", {5000, 5100, 5200}, {5201, 5199, 5202, 5198, 5203, 5197, 5204, 5196}},
      {"an uneven step spreads", {5000, 5010, 5030}, {5031, 5029, 5032, 5028, 5033, 5027, 5034, 5026}},
      {"observed ports are not guessed", {5001, 5000}, {4999, 5002, 4998, 5003, 4997, 5004, 4996}},
      {"nothing below 1024", {2000, 1024}, {1025, 1026, 1027, 1028}},
      {"nothing above 65535", {60000, 65533}, {65534, 65532, 65535, 65531, 65530, 65529}},
      {"port 0 gives nothing", {5000, 0}, {}},
      {"a repeated port gives nothing", {5000, 5010, 5010}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PredictedPortStore store;
    EXPECT_EQ(Observe(store, "203.0.113.1/10.0.0.1:5000", row.observed), row.predicted);
  }
}

TEST(StunMappingTest, PredictionsAreMadeOncePerKey) {
  PredictedPortStore store;
  const std::string key = "203.0.113.1/10.0.0.1:5000";
  EXPECT_EQ(Observe(store, key, {5000, 5010}).size(), 8u);
  // 5012 was guessed already; 5010 was seen; the new latest port is 5011.
  EXPECT_EQ(store.PredictRemotePorts(key, 5011), std::vector<uint16_t>{5015});
  EXPECT_EQ(store.predicted_count(), 9u);
}

TEST(StunMappingTest, PredictionLimits) {
  // 8 observed ports per key.
  {
    PredictedPortStore store;
    const std::string key = "203.0.113.1/10.0.0.1:5000";
    // A step of one: each port after the second adds one new guess, so the
    // agent-wide limit is far away.
    EXPECT_EQ(Observe(store, key, {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007}), std::vector<uint16_t>{5015});
    EXPECT_EQ(store.predicted_count(), 17u);
    EXPECT_EQ(store.PredictRemotePorts(key, 5008), std::vector<uint16_t>{});
  }
  // 8 keys.
  {
    PredictedPortStore store;
    for (size_t i = 0; i < PredictedPortStore::kMaxPeers; ++i) {
      store.PredictRemotePorts("key" + std::to_string(i), 5000);
    }
    EXPECT_EQ(Observe(store, "key-new", {5000, 5010}), std::vector<uint16_t>{});
    EXPECT_EQ(store.PredictRemotePorts("key0", 5010).size(), 8u);
  }
  // 32 predictions in all, cut in the middle of a round.
  {
    PredictedPortStore store;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Observe(store, "key" + std::to_string(i), {5000, 6000}).size(), 8u);
    }
    EXPECT_EQ(store.predicted_count(), PredictedPortStore::kMaxPredictions);
    EXPECT_EQ(Observe(store, "key4", {5000, 6000}), std::vector<uint16_t>{});
    PredictedPortStore partial;
    for (int i = 0; i < 3; ++i) Observe(partial, "key" + std::to_string(i), {5000, 6000});
    EXPECT_EQ(Observe(partial, "key3", {2000, 1025}), (std::vector<uint16_t>{1026, 1024, 1027, 1028, 1029}));
    EXPECT_EQ(Observe(partial, "key4", {5000, 6000}).size(), 3u);
    EXPECT_EQ(partial.predicted_count(), PredictedPortStore::kMaxPredictions);
  }
}

NiceCandidatePtr Candidate(NiceCandidateType type, const char* address, uint16_t port, const char* related,
                       uint16_t related_port, const char* foundation = "2",
                       NiceCandidateTransport transport = NICE_CANDIDATE_TRANSPORT_UDP) {
  NiceCandidatePtr candidate(nice_candidate_new(type));
  candidate->transport = transport;
  candidate->stream_id = 1;
  candidate->component_id = 1;
  candidate->priority = 1694498815;
  g_strlcpy(candidate->foundation, foundation, sizeof candidate->foundation);
  nice_address_set_from_string(&candidate->addr, address);
  nice_address_set_port(&candidate->addr, port);
  if (related) {
    nice_address_set_from_string(&candidate->base_addr, related);
    nice_address_set_port(&candidate->base_addr, related_port);
  }
  return candidate;
}

std::string Endpoint(const NiceCandidate& candidate) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate.addr, text);
  return std::string(text) + ":" + std::to_string(nice_address_get_port(&candidate.addr));
}

TEST(StunMappingTest, OnlyPublicServerReflexiveUdpPeerCandidatesArePredictionSources) {
  struct Row {
    const char* name;
    NiceCandidatePtr candidate;
    bool source;
  };
  Row rows[] = {
      {"public srflx", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 4000), true},
      {"private srflx", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "10.1.2.3", 5000, "10.0.0.1", 4000), false},
      {"IPv6 srflx", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "2001:db8::1", 5000, "fd00::1", 4000), false},
      {"host", Candidate(NICE_CANDIDATE_TYPE_HOST, "203.0.113.1", 5000, "10.0.0.1", 4000), false},
      {"relay", Candidate(NICE_CANDIDATE_TYPE_RELAYED, "203.0.113.1", 5000, "10.0.0.1", 4000), false},
      {"predicted", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 4000, "px-5000"),
       false},
      {"no related address", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, nullptr, 0), false},
      {"related port 0", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 0), false},
      {"TCP", Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 4000, "2",
                        NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsPredictionSource(*row.candidate), row.source);
  }
  EXPECT_EQ(PredictionPeerKey(*rows[0].candidate), "203.0.113.1/10.0.0.1:4000");
}

TEST(StunMappingTest, PredictedCandidateIsACopyWithItsOwnFoundationAndLowerPriority) {
  struct Row {
    guint32 priority;
    guint32 expected;
  };
  const Row rows[] = {{1694498815, 1694498559}, {257, 1}, {256, 256}, {1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.priority);
    NiceCandidatePtr source = Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 4000);
    source->priority = row.priority;
    const NiceCandidatePtr predicted = MakePredictedCandidate(*source, 65535);
    EXPECT_STREQ(predicted->foundation, "px-65535");
    EXPECT_EQ(predicted->priority, row.expected);
    EXPECT_EQ(Endpoint(*predicted), "203.0.113.1:65535");
    EXPECT_EQ(predicted->type, NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
    EXPECT_TRUE(nice_address_equal(&predicted->base_addr, &source->base_addr));
    EXPECT_FALSE(IsPredictionSource(*predicted));
  }
}

TEST(StunMappingTest, PredictedCandidatesSkipKnownEndpointsAndComeNewestFirst) {
  std::vector<NiceCandidatePtr> remotes;
  remotes.push_back(Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5000, "10.0.0.1", 4000));
  // The peer already announced 5011 itself (host of another socket).
  remotes.push_back(Candidate(NICE_CANDIDATE_TYPE_HOST, "203.0.113.1", 5011, nullptr, 0, "1"));
  remotes.push_back(Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "10.9.9.9", 7000, "10.0.0.1", 4000));
  remotes.push_back(Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 5010, "10.0.0.1", 4000));
  PredictedPortStore store;
  std::vector<std::string> endpoints;
  for (const NiceCandidatePtr& candidate : PredictRemoteCandidates(remotes, store)) {
    endpoints.push_back(Endpoint(*candidate));
  }
  EXPECT_EQ(endpoints, (std::vector<std::string>{"203.0.113.1:5006", "203.0.113.1:5014", "203.0.113.1:5007",
                                                 "203.0.113.1:5013", "203.0.113.1:5008", "203.0.113.1:5012",
                                                 "203.0.113.1:5009"}));
  // The same list again makes nothing new.
  EXPECT_TRUE(PredictRemoteCandidates(remotes, store).empty());
}

TEST(StunMappingTest, SampleOfAReportTakesTheMappingAndTheServer) {
  const NiceCandidatePtr mapping =
      Candidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "203.0.113.1", 40001, "10.0.0.1", 4000);
  const StunMappingSample sample = StunMappingSampleOf(*mapping, "198.51.100.2", 3478, 7);
  EXPECT_EQ(sample.destination_host, "198.51.100.2");
  EXPECT_EQ(sample.destination_port, 3478);
  EXPECT_EQ(sample.mapped_address, "203.0.113.1");
  EXPECT_EQ(sample.mapped_port, 40001);
  EXPECT_EQ(sample.sequence, 7u);
}

}  // namespace
}  // namespace sorvane
