#include "ice/punch_mapping.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "ice/punch_control.h"

namespace sorvane {
namespace {

using nlohmann::json;
using punch::Kind;

constexpr std::array<std::string_view, 10> kBudgetKeys = {
    "pool_size",        "target_port_count",   "probe_pps", "burst_packets", "pool_probe_rounds", "round_duration_ms",
    "ice_finish_reserve_ms", "probe_packet_budget", "control_packet_budget", "promoted_endpoint_limit"};

std::optional<uint32_t> Ipv4Value(std::string_view text) {
  if (!punch::IsIpv4Text(text)) return std::nullopt;
  uint32_t value = 0;
  uint32_t part = 0;
  for (char c : text) {
    if (c == '.') {
      value = (value << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return (value << 8) | part;
}

bool InPrefix(uint32_t address, uint32_t network, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

}  // namespace

bool IsPublicIpv4Address(std::string_view text) {
  // The dotted-quad rule allows leading zeros in a part; IsIpv4Text does not,
  // so strip them per part before checking the form.
  std::string normal;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      std::string_view part = text.substr(start, i - start);
      if (part.empty() || part.size() > 3) return false;
      while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
      if (!normal.empty()) normal.push_back('.');
      normal.append(part);
      start = i + 1;
    }
  }
  const std::optional<uint32_t> a = Ipv4Value(normal);
  if (!a) return false;
  static constexpr std::array<std::pair<uint32_t, int>, 9> kReserved = {{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0000000, 24},  // 192.0.0.0/24
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15
  }};
  for (const auto& [network, bits] : kReserved) {
    if (InPrefix(*a, network, bits)) return false;
  }
  return *a < 0xE0000000;
}

int ClassifyPunchMapping(const PunchMappingSnapshot& snapshot, uint64_t generation, int64_t now_ms,
                         int64_t max_age_ms) {
  if (generation == 0 || snapshot.socket == 0 || snapshot.generation != generation || snapshot.base_port == 0 ||
      !punch::IsIpv4Text(snapshot.base_ip) || snapshot.component != 1 || snapshot.foundation.empty()) {
    return kMappingUnusable;
  }
  if (snapshot.samples.size() < 2 || snapshot.samples.size() > 32) return kMappingUnusable;
  std::set<std::string> servers;
  std::set<uint16_t> ports;
  const std::string& mapped_ip = snapshot.samples.front().mapped_ip;
  for (const PunchMappingSample& s : snapshot.samples) {
    if (s.socket != snapshot.socket || s.generation != snapshot.generation) return kMappingUnusable;
    if (s.observed_at_ms > now_ms || now_ms - s.observed_at_ms > max_age_ms) return kMappingUnusable;
    if (!IsPublicIpv4Address(s.server_ip) || !IsPublicIpv4Address(s.mapped_ip)) return kMappingUnusable;
    if (s.server_port == 0 || s.mapped_port == 0 || s.mapped_ip != mapped_ip) return kMappingUnusable;
    servers.insert(s.server_ip);
    ports.insert(s.mapped_port);
  }
  if (servers.size() < 2) return kMappingUnusable;
  return ports.size() == 1 ? kMappingConsistent : kMappingVarying;
}

bool PunchSnapshotRankLess(const PunchMappingSnapshot& a, const PunchMappingSnapshot& b) {
  return std::tie(a.base_ip, a.base_port, a.foundation, a.socket) <
         std::tie(b.base_ip, b.base_port, b.foundation, b.socket);
}

std::optional<PunchMappingSnapshot> SelectPunchSnapshot(const std::vector<PunchMappingSnapshot>& snapshots,
                                                        std::string_view local_ip, uint16_t local_port,
                                                        uint64_t generation, int64_t now_ms, int64_t max_age_ms) {
  struct Ranked {
    int address_match;
    int varying;
    int64_t minus_oldest;
    PunchMappingSnapshot snapshot;
  };
  std::optional<Ranked> best;
  for (const PunchMappingSnapshot& original : snapshots) {
    PunchMappingSnapshot copy = original;
    std::erase_if(copy.samples, [&](const PunchMappingSample& s) { return now_ms - s.observed_at_ms > max_age_ms; });
    const int mapping = ClassifyPunchMapping(copy, generation, now_ms, max_age_ms);
    if (mapping == kMappingUnusable) continue;
    int64_t oldest = copy.samples.front().observed_at_ms;
    for (const PunchMappingSample& s : copy.samples) oldest = std::min(oldest, s.observed_at_ms);
    const int match = copy.base_ip == local_ip ? (copy.base_port == local_port ? 0 : 1) : 2;
    Ranked ranked{match, mapping == kMappingVarying ? 1 : 0, -oldest, std::move(copy)};
    const auto key = [](const Ranked& r) { return std::tie(r.address_match, r.varying, r.minus_oldest); };
    if (!best || key(ranked) < key(*best) ||
        (key(ranked) == key(*best) && PunchSnapshotRankLess(ranked.snapshot, best->snapshot))) {
      best = std::move(ranked);
    }
  }
  if (!best) return std::nullopt;
  return std::move(best->snapshot);
}

std::optional<json> BuildHelloBody(const PunchMappingSnapshot& snapshot, const PunchConfig& config,
                                   uint64_t generation, int64_t now_ms, int64_t remaining_ms, bool retry_capable) {
  if (config.enabled != 1 || !IsValidPunchConfig(config) || remaining_ms < 1 || remaining_ms > 30000) {
    return std::nullopt;
  }
  if (ClassifyPunchMapping(snapshot, generation, now_ms, config.sample_max_age_ms) == kMappingUnusable) {
    return std::nullopt;
  }
  std::vector<PunchMappingSample> sorted = snapshot.samples;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PunchMappingSample& a, const PunchMappingSample& b) { return a.sequence < b.sequence; });
  std::vector<const PunchMappingSample*> chosen = {&sorted.front()};
  for (const PunchMappingSample& s : sorted) {
    if (s.mapped_port != sorted.front().mapped_port) {
      chosen.push_back(&s);
      break;
    }
  }
  for (const PunchMappingSample& s : sorted) {
    if (chosen.size() >= 3) break;
    const bool new_server =
        std::none_of(chosen.begin(), chosen.end(), [&](const PunchMappingSample* c) { return c->server_ip == s.server_ip; });
    if (new_server) chosen.push_back(&s);
  }
  json samples = json::array();
  for (const PunchMappingSample* s : chosen) {
    samples.push_back({{"server", s->server_ip},
                       {"server_port", s->server_port},
                       {"ip", s->mapped_ip},
                       {"port", s->mapped_port},
                       {"age_ms", static_cast<uint64_t>(now_ms - s->observed_at_ms)},
                       {"sequence", s->sequence}});
  }
  json body = {{"base",
                {{"ip", snapshot.base_ip},
                 {"port", snapshot.base_port},
                 {"socket", snapshot.socket},
                 {"foundation", snapshot.foundation},
                 {"component", snapshot.component}}},
               {"samples", std::move(samples)},
               {"budget", BudgetToJson(config)},
               {"remaining_ms", static_cast<uint64_t>(remaining_ms)},
               {"mode", retry_capable ? "pool-wide-retry" : "pool-wide"}};
  if (punch::EncodeControlBody(Kind::Hello, body).empty()) return std::nullopt;
  return body;
}

int ClassifyHello(const json& hello) {
  if (!punch::IsValidControlBody(Kind::Hello, hello)) return kMappingUnusable;
  const json& base = hello["base"];
  PunchMappingSnapshot snapshot;
  snapshot.socket = base["socket"].get<uint64_t>();
  snapshot.generation = 1;
  snapshot.base_ip = base["ip"].get<std::string>();
  snapshot.base_port = base["port"].get<uint16_t>();
  snapshot.foundation = base["foundation"].get<std::string>();
  snapshot.component = 1;
  for (const json& s : hello["samples"]) {
    snapshot.samples.push_back({snapshot.socket, 1, s["server"].get<std::string>(), s["server_port"].get<uint16_t>(),
                                s["ip"].get<std::string>(), s["port"].get<uint16_t>(),
                                15000 - s["age_ms"].get<int64_t>(), s["sequence"].get<uint32_t>()});
  }
  return ClassifyPunchMapping(snapshot, 1, 15000, 15000);
}

std::optional<json> BuildPlanBody(const json& offer_hello, const json& answer_hello, bool stable_pair) {
  if (punch::EncodeControlBody(Kind::Hello, offer_hello).empty() ||
      punch::EncodeControlBody(Kind::Hello, answer_hello).empty() || offer_hello["mode"] != answer_hello["mode"]) {
    return std::nullopt;
  }
  const int co = ClassifyHello(offer_hello);
  const int ca = ClassifyHello(answer_hello);
  bool offer_anchor = false;
  bool single_attempt = false;
  if (stable_pair && offer_hello["mode"] == "pool-wide-retry" && co == kMappingConsistent && ca == kMappingConsistent) {
    offer_anchor = true;
    single_attempt = true;
  } else if (co == kMappingConsistent && ca == kMappingVarying) {
    offer_anchor = true;
  } else if (ca == kMappingConsistent && co == kMappingVarying) {
    offer_anchor = false;
  } else {
    return std::nullopt;
  }
  json budget = json::object();
  for (std::string_view key : kBudgetKeys) {
    const uint64_t a = offer_hello["budget"][key].get<uint64_t>();
    const uint64_t b = answer_hello["budget"][key].get<uint64_t>();
    budget[std::string(key)] = key == "ice_finish_reserve_ms" ? std::max(a, b) : std::min(a, b);
  }
  const int64_t remaining =
      std::min(offer_hello["remaining_ms"].get<int64_t>(), answer_hello["remaining_ms"].get<int64_t>());
  const int64_t reserve = budget["ice_finish_reserve_ms"].get<int64_t>();
  if (remaining <= reserve + 3000) return std::nullopt;
  const int64_t duration = std::min(remaining - reserve - 3000, budget["round_duration_ms"].get<int64_t>());
  const json& anchor_sample = (offer_anchor ? offer_hello : answer_hello)["samples"][0];
  const json& other_sample = (offer_anchor ? answer_hello : offer_hello)["samples"][0];
  json plan = {{"anchor", offer_anchor ? "offer" : "answer"},
               {"anchor_endpoint", {{"ip", anchor_sample["ip"]}, {"port", anchor_sample["port"]}}},
               {"peer_ip", other_sample["ip"]},
               {"budget", std::move(budget)},
               {"duration_ms", static_cast<uint64_t>(duration)},
               {"offer_hello", punch::CanonicalDigest(Kind::Hello, offer_hello)},
               {"answer_hello", punch::CanonicalDigest(Kind::Hello, answer_hello)}};
  if (single_attempt) plan["max_attempts"] = 1u;
  if (punch::EncodeControlBody(Kind::Plan, plan).empty()) return std::nullopt;
  return plan;
}

}  // namespace sorvane
