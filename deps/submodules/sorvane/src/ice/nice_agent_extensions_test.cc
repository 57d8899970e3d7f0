// The added members of our libnice build's agent class, as GObject sees
// them, and the capability table IceAgent reads from them.

#include <agent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/ice_agent.h"
#include "ice/ice_library.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/raw_nice_agent.h"
#include "testing/text_pattern.h"

namespace sorvane {
namespace {
using brennvale::testing::TextPattern;

// Counts the warnings GObject writes (refused writes, out-of-range values).
class GObjectWarnings {
 public:
  GObjectWarnings() {
    handler_ = g_log_set_handler("GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                 &GObjectWarnings::OnLog, this);
  }
  ~GObjectWarnings() { g_log_remove_handler("GLib-GObject", handler_); }
  GObjectWarnings(const GObjectWarnings&) = delete;
  GObjectWarnings& operator=(const GObjectWarnings&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void OnLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<GObjectWarnings*>(data)->messages_.emplace_back(message ? message : "");
  }

  guint handler_ = 0;
  std::vector<std::string> messages_;
};

class NiceAgentExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    agent_ = nice_agent_new(context_, NICE_COMPATIBILITY_RFC5245);
    ASSERT_NE(agent_, nullptr);
  }
  void TearDown() override {
    g_object_unref(agent_);
    g_main_context_unref(context_);
  }

  std::string StringProperty(const char* name) {
    gchar* value = nullptr;
    g_object_get(agent_, name, &value, nullptr);
    std::string text = value ? value : "<null>";
    g_free(value);
    return text;
  }

  GMainContext* context_ = nullptr;
  NiceAgent* agent_ = nullptr;
};

TEST_F(NiceAgentExtensionsTest, AddedPropertiesHaveTheirTypesRangesDefaultsAndAccess) {
  struct Row {
    const char* name;
    GType type;
    GParamFlags access;
    const char* nick;
    const char* blurb;
  };
  const Row rows[] = {
      {"stun-servers", G_TYPE_STRING, G_PARAM_READWRITE, "STUN servers",
       "Up to eight comma-separated host[:port] endpoints; overrides stun-server"},
      {"direct-peer-address", G_TYPE_STRING, G_PARAM_READWRITE, "Direct peer IP address",
       "Restrict candidates and inbound packets before triggered checks"},
      {"direct-peer-ipv6", G_TYPE_BOOLEAN, G_PARAM_READABLE, "Direct peer IPv6 policy",
       "Supports pinned IPv6 addresses and local link scope"},
      {"relay-upgrade-timeout", G_TYPE_UINT, G_PARAM_READWRITE, "Relay upgrade timeout",
       "Background direct-check window after selecting a relay, in ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), row.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), row.type);
    EXPECT_EQ(spec->flags & G_PARAM_READWRITE, row.access);
    EXPECT_EQ(spec->flags & (G_PARAM_CONSTRUCT | G_PARAM_CONSTRUCT_ONLY), 0);
    EXPECT_STREQ(g_param_spec_get_nick(spec), row.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(spec), row.blurb);
  }
  auto* timeout = G_PARAM_SPEC_UINT(g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "relay-upgrade-timeout"));
  EXPECT_EQ(timeout->minimum, 0u);
  EXPECT_EQ(timeout->maximum, 60000u);
  EXPECT_EQ(timeout->default_value, 0u);
  EXPECT_EQ(G_PARAM_SPEC_STRING(g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "stun-servers"))->default_value,
            nullptr);

  // A new agent holds the defaults.
  EXPECT_EQ(StringProperty("stun-servers"), "<null>");
  EXPECT_EQ(StringProperty("direct-peer-address"), "<null>");
  guint upgrade = 1;
  gboolean ipv6 = FALSE;
  g_object_get(agent_, "relay-upgrade-timeout", &upgrade, "direct-peer-ipv6", &ipv6, nullptr);
  EXPECT_EQ(upgrade, 0u);
  EXPECT_TRUE(ipv6);
}

TEST_F(NiceAgentExtensionsTest, AddedSignalsCarryTheirArguments) {
  struct Row {
    const char* name;
    std::vector<GType> params;
  };
  const Row rows[] = {
      {"punch-packet", {G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT64, G_TYPE_UINT64, NICE_TYPE_CANDIDATE, G_TYPE_BYTES}},
      {"ice-check-status", {G_TYPE_UINT, G_TYPE_UINT, G_TYPE_STRING}},
      {"stun-mapping", {NICE_TYPE_CANDIDATE, G_TYPE_STRING, G_TYPE_UINT, G_TYPE_UINT}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const guint id = g_signal_lookup(row.name, NICE_TYPE_AGENT);
    ASSERT_NE(id, 0u);
    GSignalQuery query;
    g_signal_query(id, &query);
    EXPECT_EQ(query.return_type, G_TYPE_NONE);
    EXPECT_EQ(query.signal_flags & (G_SIGNAL_RUN_FIRST | G_SIGNAL_RUN_LAST | G_SIGNAL_RUN_CLEANUP), G_SIGNAL_RUN_LAST);
    ASSERT_EQ(query.n_params, row.params.size());
    for (guint i = 0; i < query.n_params; ++i) {
      EXPECT_EQ(query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE, row.params[i]) << "argument " << i;
    }
  }
}

TEST_F(NiceAgentExtensionsTest, WritablePropertiesStoreWhatIsSetAndRefuseTheRest) {
  GObjectWarnings warnings;
  g_object_set(agent_, "stun-servers", "stun.example:3478, 192.0.2.1", nullptr);
  EXPECT_EQ(StringProperty("stun-servers"), "stun.example:3478, 192.0.2.1");
  g_object_set(agent_, "stun-servers", nullptr, nullptr);
  EXPECT_EQ(StringProperty("stun-servers"), "<null>");

  g_object_set(agent_, "relay-upgrade-timeout", 60000u, nullptr);
  EXPECT_TRUE(warnings.messages().empty());
  g_object_set(agent_, "relay-upgrade-timeout", 60001u, nullptr);
  guint upgrade = 0;
  g_object_get(agent_, "relay-upgrade-timeout", &upgrade, nullptr);
  EXPECT_EQ(upgrade, 60000u);
  ASSERT_EQ(warnings.messages().size(), 1u);

  g_object_set(agent_, "direct-peer-ipv6", FALSE, nullptr);
  gboolean ipv6 = FALSE;
  g_object_get(agent_, "direct-peer-ipv6", &ipv6, nullptr);
  EXPECT_TRUE(ipv6);
  ASSERT_EQ(warnings.messages().size(), 2u);
  EXPECT_NE(warnings.messages()[1].find("not writable"), std::string::npos) << warnings.messages()[1];
}

TEST_F(NiceAgentExtensionsTest, DirectPeerAddressIsSetOnceBeforeTheFirstStream) {
  struct Case {
    const char* first;
    const char* second;
    bool add_stream_first;
    const char* expected;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.8", false, "192.0.2.7"},
      {"192.0.2.7", nullptr, true, "<null>"},
      // Kept as given even when unusable; it still counts as set.
      {"fe80::1", "192.0.2.8", false, "fe80::1"},
      {"not-an-address", "192.0.2.8", false, "not-an-address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    NiceAgent* agent = nice_agent_new(context_, NICE_COMPATIBILITY_RFC5245);
    if (c.add_stream_first) { ASSERT_NE(nice_agent_add_stream(agent, 1), 0u); }
    g_object_set(agent, "direct-peer-address", c.first, nullptr);
    if (c.second) g_object_set(agent, "direct-peer-address", c.second, nullptr);
    gchar* value = nullptr;
    g_object_get(agent, "direct-peer-address", &value, nullptr);
    EXPECT_EQ(std::string(value ? value : "<null>"), c.expected);
    g_free(value);
    g_object_unref(agent);
  }
}

TEST(NiceLibraryCapabilitiesTest, LinkedLibraryReportsItsExtensionsTheStockOneNone) {
  const IceLibraryCapabilities linked = MakeNiceLibrary()->Capabilities();
  EXPECT_TRUE(linked.stun_servers);
  EXPECT_TRUE(linked.direct_peer_address);
  EXPECT_TRUE(linked.direct_peer_ipv6);
  EXPECT_TRUE(linked.relay_upgrade_timeout);
  EXPECT_TRUE(linked.ice_check_status);
  EXPECT_EQ(linked.punch_abi_version, 2u);

  const IceLibraryCapabilities stock = MakeStockNiceLibrary()->Capabilities();
  EXPECT_FALSE(stock.stun_servers || stock.direct_peer_address || stock.direct_peer_ipv6 ||
               stock.relay_upgrade_timeout || stock.ice_check_status);
  EXPECT_EQ(stock.punch_abi_version, 0u);
}

TEST(NiceLibraryCapabilitiesTest, AgentOnTheLinkedLibraryNeedsNoFallbackAndLogsReadiness) {
  LogCapture log;
  const auto options = [](bool controlling) {
    testing::IceTestPeerOptions o;
    o.controlling = controlling;
    o.local_addresses = {controlling ? "127.0.0.1" : "127.0.0.2"};
    o.environment.library = MakeNiceLibrary();
    return o;
  };
  testing::IceTestPeer offerer(options(true));
  testing::IceTestPeer answerer(options(false));
  ASSERT_EQ(offerer.Create(), 0);
  ASSERT_EQ(answerer.Create(), 0);
  ASSERT_TRUE(log.WaitFor("Nice agent init with"));
  log.Sync();
  EXPECT_EQ(log.Count("lacks"), 0);
  ASSERT_TRUE(testing::ConnectPeers(offerer, answerer));
  EXPECT_TRUE(log.WaitFor("ICE readiness stream=1 component=1: status=ready wait_ms="));
}

// A controlling agent on 127.0.0.1 and a controlled one on 127.0.0.2, each
// with one stream, both gathered.
void GatherLoopbackPair(testing::RawNiceAgent& controlling, testing::RawNiceAgent& controlled) {
  g_object_set(controlling.get(), "controlling-mode", TRUE, nullptr);
  g_object_set(controlled.get(), "controlling-mode", FALSE, nullptr);
  ASSERT_TRUE(controlling.AddLocalAddress("127.0.0.1") && controlled.AddLocalAddress("127.0.0.2"));
  ASSERT_NE(controlling.AddStream(), 0u);
  ASSERT_NE(controlled.AddStream(), 0u);
  ASSERT_TRUE(controlling.Gather() && controlled.Gather());
}

TEST(NiceCheckStatusTest, ReadinessIsReportedOnceReadyAfterWaitingReports) {
  testing::RawNiceAgent controlling;
  testing::RawNiceAgent controlled;
  ASSERT_NO_FATAL_FAILURE(GatherLoopbackPair(controlling, controlled));
  ASSERT_EQ(controlling.IntroduceTo(controlled), 1);
  ASSERT_EQ(controlled.IntroduceTo(controlling), 1);
  ASSERT_TRUE(controlling.PumpUntil(std::chrono::seconds(10), [&] {
    controlled.Pump();
    return controlling.state() == NICE_COMPONENT_STATE_READY && controlled.state() == NICE_COMPONENT_STATE_READY;
  }));
  const auto ready = [](const char* local, const char* remote) {
    return std::make_shared<TextPattern>(
        std::string("status=ready wait_ms=[0-9]+ valid=[1-9][0-9]* nominated=[1-9][0-9]* pending=0 "
                    "selected_priority=[1-9][0-9]* selected_local=host/udp/\\[") +
        local + "\\]:[0-9]+ selected_remote=host/udp/\\[" + remote +
        "\\]:[0-9]+; candidates=0 omitted=0 background_direct=0");
  };
  const TextPattern waiting(
      "status=waiting-(nomination|checks) wait_ms=([0-9]+) valid=[0-9]+ nominated=[0-9]+ pending=[0-9]+ "
      "selected_priority=[0-9]+ selected_local=[^ ]+ selected_remote=[^ ;]+"
      "(; (nomination|blocker)=\\{state=[A-Z_]+ priority=[0-9]+ valid=[01] nominated=[01] triggered=[01] retransmit=[01]"
      " local=[a-z]+/udp/\\[[0-9.]+\\]:[0-9]+ remote=[a-z]+/udp/\\[[0-9.]+\\]:[0-9]+\\})*"
      "; candidates=[0-9]+ omitted=[0-9]+ background_direct=0");
  struct Side {
    const testing::RawNiceAgent* agent;
    std::shared_ptr<TextPattern> ready;
  };
  const Side sides[] = {{&controlling, ready("127.0.0.1", "127.0.0.2")}, {&controlled, ready("127.0.0.2", "127.0.0.1")}};
  for (const Side& side : sides) {
    const std::vector<std::string>& texts = side.agent->check_status();
    ASSERT_FALSE(texts.empty());
    int ready_count = 0;
    for (const std::string& text : texts) {
      if (text.rfind("status=ready", 0) == 0) {
        ++ready_count;
        EXPECT_TRUE(side.ready->Matches(text)) << text;
      } else {
        EXPECT_TRUE(waiting.Matches(text)) << text;
      }
    }
    EXPECT_EQ(ready_count, 1);
    EXPECT_EQ(texts.back().rfind("status=ready", 0), 0u) << texts.back();
  }
}


// Remote candidates where nobody listens, added one by one: each of their
// pairs fails in turn, and every failure updates the check list while the
// agent keeps waiting. An unchanged waiting status is reported again at
// most once a second.
TEST(NiceCheckStatusTest, AnUnchangedWaitingStatusRepeatsAtMostOncePerSecond) {
  testing::RawNiceAgent controlling;
  testing::RawNiceAgent silent;  // never pumped: its credentials only
  ASSERT_NO_FATAL_FAILURE(GatherLoopbackPair(controlling, silent));
  ASSERT_EQ(silent.IntroduceTo(controlling), 1);
  const auto add_unanswered = [&](guint16 port) {
    NiceCandidate* candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    candidate->component_id = 1;
    candidate->stream_id = controlling.stream();
    candidate->priority = 2000000000u - port;
    g_strlcpy(candidate->foundation, std::to_string(port).c_str(), sizeof candidate->foundation);
    nice_address_set_from_string(&candidate->addr, "127.0.0.3");
    nice_address_set_port(&candidate->addr, port);
    GSList* list = g_slist_append(nullptr, candidate);
    const int added = nice_agent_set_remote_candidates(controlling.get(), controlling.stream(), 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return added;
  };
  const TextPattern report("^status=(waiting-[a-z]+) wait_ms=([0-9]+) ");
  const auto waiting_reports = [&] {
    std::vector<std::pair<std::string, long long>> out;
    for (const std::string& text : controlling.check_status()) {
      if (const auto match = report.Search(text)) out.emplace_back((*match)[1], std::stoll((*match)[2]));
    }
    return out;
  };
  guint16 port = 9;
  auto next_add = std::chrono::steady_clock::now();
  // Four reports of a status that changes rarely take about three seconds.
  ASSERT_TRUE(controlling.PumpUntil(std::chrono::seconds(30), [&] {
    if (std::chrono::steady_clock::now() >= next_add && port < 200) {
      EXPECT_EQ(add_unanswered(port++), 1);
      next_add += std::chrono::milliseconds(200);
    }
    return waiting_reports().size() >= 4;
  })) << waiting_reports().size() << " waiting reports";
  const auto reports = waiting_reports();
  EXPECT_EQ(controlling.check_status().size(), reports.size());  // nothing but waiting
  size_t repeats = 0;
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].second, reports[i - 1].second) << i;
    if (reports[i].first != reports[i - 1].first) continue;
    ++repeats;
    EXPECT_GE(reports[i].second - reports[i - 1].second, 1000) << reports[i].first << " repeated at " << i;
  }
  EXPECT_GE(repeats, 1u);
}

}  // namespace
}  // namespace sorvane
