/*
 * Reads SDP text into a session with media and data sections, lets callers edit that model, writes
 * it back as SDP, and derives an answer from an offer. parse() walks the lines once: those before
 * the first m= line describe the session, and later attributes go to the newest section. ICE
 * credentials, fingerprint and setup role are stored once for the whole description and written
 * into each section. Sections turn the attributes they understand into fields and keep most others
 * as text for output. DeriveAnswer reads the offer through this model and builds its answer in it.
 */
#include "datachannel/description.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace rtc {
namespace {

using Direction = Description::Direction;

// The whole text must be a number that fits T: "5000x", "+5" and the empty string fail, and so
// does "70000" for uint16_t. Twenty digits are enough for the largest 64-bit value.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words are views into the input, so that text must outlive them.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    size_t space = text.find_first_of(" \t");
    // A separator at position 0 means a run of blanks, which yields no empty word: "a  b" gives
    // "a" and "b".
    if (space != 0) words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// "key:value" → (key, value); no colon gives an empty value.
std::pair<std::string_view, std::string_view> SplitAttribute(std::string_view attribute) {
  // Only the first colon splits, so "extmap:1 urn:x:y" gives the key "extmap" and the value "1
  // urn:x:y".
  size_t colon = attribute.find(':');
  if (colon == std::string_view::npos) return {attribute, {}};
  return {attribute.substr(0, colon), attribute.substr(colon + 1)};
}

// "<number> rest" → (number, rest).
std::optional<std::pair<int, std::string_view>> SplitLeadingNumber(std::string_view value, int max) {
  // With no space, substr takes the whole value and the rest stays empty: "96 H264/90000" gives 96
  // and "H264/90000", while "96" alone gives 96 and nothing. Callers that need the rest must test
  // for that.
  size_t space = value.find(' ');
  auto number = ParseNumber<int>(value.substr(0, space));
  if (!number || *number < 0 || *number > max) return std::nullopt;
  std::string_view rest = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  return std::make_pair(*number, rest);
}

std::optional<Direction> DirectionFromString(std::string_view text) {
  if (text == "sendrecv") return Direction::SendRecv;
  if (text == "sendonly") return Direction::SendOnly;
  if (text == "recvonly") return Direction::RecvOnly;
  if (text == "inactive") return Direction::Inactive;
  return std::nullopt;
}

// Unknown counts as both sending and receiving, because a section without a direction attribute is
// sendrecv by default in SDP.
bool Sends(Direction d) { return d == Direction::SendOnly || d == Direction::SendRecv || d == Direction::Unknown; }
bool Receives(Direction d) { return d == Direction::RecvOnly || d == Direction::SendRecv || d == Direction::Unknown; }

Direction FromFlags(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}

// SendRecv, Inactive and Unknown look the same from both ends and come back unchanged.
Direction Reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The casts are needed because tolower is undefined for negative char values, which bytes above
  // 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string RoleToString(Description::Role role) {
  switch (role) {
    case Description::Role::Active: return "active";
    case Description::Role::Passive: return "passive";
    default: return "actpass";
  }
}

std::string RandomSessionId() {
  std::random_device device;
  // The upper bound keeps the id within a signed 64-bit integer, so a peer that stores it as one
  // does not overflow. Zero is not drawn.
  std::uniform_int_distribution<uint64_t> draw(1, std::numeric_limits<int64_t>::max());
  return std::to_string(draw(device));
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void EraseValue(std::vector<std::string>& items, const std::string& value) {
  items.erase(std::remove(items.begin(), items.end(), value), items.end());
}

// Serves both directions: ParseFingerprint looks up the algorithm by name, ignoring case, and
// AlgorithmIdentifier looks up the name to write. An algorithm missing here cannot be read from
// SDP.
const std::vector<std::pair<Description::CertificateFingerprint::Algorithm, const char*>> kAlgorithms = {
    {Description::CertificateFingerprint::Algorithm::Sha1, "sha-1"},
    {Description::CertificateFingerprint::Algorithm::Sha224, "sha-224"},
    {Description::CertificateFingerprint::Algorithm::Sha256, "sha-256"},
    {Description::CertificateFingerprint::Algorithm::Sha384, "sha-384"},
    {Description::CertificateFingerprint::Algorithm::Sha512, "sha-512"},
};

std::optional<Description::CertificateFingerprint> ParseFingerprint(std::string_view value) {
  auto words = SplitWords(value);
  if (words.size() != 2) return std::nullopt;
  for (const auto& [algorithm, name] : kAlgorithms) {
    if (!EqualsNoCase(words[0], name)) continue;
    Description::CertificateFingerprint fingerprint{algorithm, std::string(words[1])};
    // isValid() accepts upper-case hex only, so the value is folded before the check; a peer that
    // writes "ab:cd" is read as "AB:CD".
    for (auto& c : fingerprint.value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!fingerprint.isValid()) return std::nullopt;
    return fingerprint;
  }
  return std::nullopt;
}

// Codecs an answer without a local track may still accept.
bool IsKnownCodec(const std::string& format) {
  for (const char* known : {"H264", "H265", "AV1", "VP8", "VP9", "opus"})
    if (EqualsNoCase(format, known)) return true;
  return false;
}

}  // namespace

// Unknown gives an empty string. The code that writes directions tests for Unknown first, so no
// bare "a=" or trailing "/" is written.
std::string DirectionToString(Direction direction) {
  switch (direction) {
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::SendRecv: return "sendrecv";
    case Direction::Inactive: return "inactive";
    default: return "";
  }
}

// ---- CertificateFingerprint ----

std::string Description::CertificateFingerprint::AlgorithmIdentifier(Algorithm algorithm) {
  for (const auto& [a, name] : kAlgorithms)
    if (a == algorithm) return name;
  return "sha-256";
}

size_t Description::CertificateFingerprint::AlgorithmSize(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Sha1: return 20;
    case Algorithm::Sha224: return 28;
    case Algorithm::Sha384: return 48;
    case Algorithm::Sha512: return 64;
    default: return 32;
  }
}

// Each byte is two hex digits, with a colon between bytes, so n bytes take 3n - 1 characters: 59
// for SHA-1 and 95 for SHA-256. Positions 2, 5, 8 and so on must be the colons. Lower-case digits
// are refused.
bool Description::CertificateFingerprint::isValid() const {
  size_t bytes = AlgorithmSize(algorithm);
  if (value.size() != bytes * 3 - 1) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (i % 3 == 2 ? c != ':' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// ---- Entry ----

Description::Entry::ExtMap::ExtMap(int id, std::string uri, Direction direction)
    : id(id), uri(std::move(uri)), direction(direction) {}

// Takes the m= line without its "m=", for example "audio 9 UDP/TLS/RTP/SAVPF 111". The port itself
// is not stored: "0" marks the section as removed, and description() later writes 0 or 9
// accordingly. Formats are left to the subclasses.
Description::Entry::Entry(const std::string& mline, std::string mid, Direction dir)
    : mid_(std::move(mid)), direction_(dir) {
  auto words = SplitWords(mline);
  if (!words.empty()) type_ = std::string(words[0]);
  if (words.size() > 1 && words[1] == "0") removed_ = true;
  if (words.size() > 2) protocol_ = std::string(words[2]);
  if (protocol_.empty()) protocol_ = type_ == "application" ? "UDP/DTLS/SCTP" : "UDP/TLS/RTP/SAVPF";
}

std::string Description::Entry::description() const {
  std::string out = removed_ ? "0 " : "9 ";
  out += protocol_;
  std::string fmts = formats();
  if (!fmts.empty()) out += " " + fmts;
  return out;
}

// An exact repeat is ignored. Parsing comes through here as well, so an attribute line that
// appears twice in a section is written back once.
void Description::Entry::addAttribute(std::string attribute) {
  if (std::find(attributes_.begin(), attributes_.end(), attribute) == attributes_.end())
    attributes_.push_back(std::move(attribute));
}

void Description::Entry::removeAttribute(const std::string& attribute) { EraseValue(attributes_, attribute); }

std::vector<int> Description::Entry::extIds() const {
  std::vector<int> ids;
  for (const auto& [id, map] : ext_maps_) ids.push_back(id);
  return ids;
}

const Description::Entry::ExtMap* Description::Entry::extMap(int id) const {
  auto it = ext_maps_.find(id);
  return it == ext_maps_.end() ? nullptr : &it->second;
}

void Description::Entry::addExtMap(ExtMap map) { ext_maps_[map.id] = std::move(map); }

void Description::Entry::removeExtMap(int id) { ext_maps_.erase(id); }

// Last stop for section attributes, since the subclasses pass on what they do not take. A line
// that is neither a direction nor a well-formed extmap is kept word for word.
void Description::Entry::parseSdpLine(std::string_view attribute) {
  auto [key, value] = SplitAttribute(attribute);
  // Tests the whole attribute rather than the key, so "sendonly:x" is not taken for a direction.
  if (auto dir = DirectionFromString(attribute)) {
    direction_ = *dir;
    return;
  }
  if (key == "extmap") {
    // extmap:<id>[/<direction>] <uri> [<attributes>]
    size_t space = value.find(' ');
    std::string_view head = value.substr(0, space);
    size_t slash = head.find('/');
    auto id = ParseNumber<int>(head.substr(0, slash));
    // No suffix means Unknown, which is written back without one. A misspelt suffix leaves dir
    // empty instead, and the line is then kept as plain text.
    std::optional<Direction> dir = Direction::Unknown;
    if (slash != std::string_view::npos) dir = DirectionFromString(head.substr(slash + 1));
    if (id && *id >= 1 && *id <= 255 && dir && space != std::string_view::npos) {
      std::string_view rest = value.substr(space + 1);
      size_t uri_end = rest.find(' ');
      // "extmap:3/sendonly urn:x a b" ends up as id 3, SendOnly, the URI "urn:x" and the
      // attributes "a b".
      ExtMap map(*id, std::string(rest.substr(0, uri_end)), *dir);
      if (uri_end != std::string_view::npos) map.attributes = std::string(rest.substr(uri_end + 1));
      if (!map.uri.empty()) {
        addExtMap(std::move(map));
        return;
      }
    }
  }
  addAttribute(std::string(attribute));
}

// Writes the direction and the extension maps only. attributes_ is left to the subclasses, which
// place it after their own lines.
std::string Description::Entry::generateSdpLines(const std::string& eol) const {
  std::string out;
  if (direction_ != Direction::Unknown) out += "a=" + DirectionToString(direction_) + eol;
  for (const auto& [id, map] : ext_maps_) {
    out += "a=extmap:" + std::to_string(id);
    if (map.direction != Direction::Unknown) out += "/" + DirectionToString(map.direction);
    out += " " + map.uri;
    if (!map.attributes.empty()) out += " " + map.attributes;
    out += eol;
  }
  return out;
}

// ---- Application ----

Description::Application::Application(std::string mid)
    : Entry("application 9 UDP/DTLS/SCTP", std::move(mid), Direction::Unknown) {}

Description::Application::Application(const std::string& mline, std::string mid)
    : Entry(mline, std::move(mid), Direction::Unknown) {
  auto words = SplitWords(mline);
  // Without a format on the line, format_ keeps its initial value; otherwise all words from the
  // fourth on replace it.
  if (words.size() > 3) {
    format_.clear();
    for (size_t i = 3; i < words.size(); ++i) format_ += (i > 3 ? " " : "") + std::string(words[i]);
  }
}

// Starts from a fresh section, so only the mid, removed state, port and message size carry over.
// Extension maps and plain attributes do not.
Description::Application Description::Application::reciprocate() const {
  Application answer(mid_);
  answer.removed_ = removed_;
  answer.sctp_port_ = sctp_port_;
  answer.max_message_size_ = max_message_size_;
  return answer;
}

// A value that does not parse, such as "sctp-port:70000", sets no field and falls through to
// Entry, which keeps the line as text.
void Description::Application::parseSdpLine(std::string_view attribute) {
  auto [key, value] = SplitAttribute(attribute);
  if (key == "sctp-port") {
    if (auto port = ParseNumber<uint16_t>(value)) return setSctpPort(*port);
  } else if (key == "sctpmap") {
    // Older form: sctpmap:<port> webrtc-datachannel <streams>
    auto words = SplitWords(value);
    if (!words.empty())
      if (auto port = ParseNumber<uint16_t>(words[0])) return hintSctpPort(*port);
  } else if (key == "max-message-size") {
    if (auto size = ParseNumber<size_t>(value)) return setMaxMessageSize(*size);
  }
  Entry::parseSdpLine(attribute);
}

// The port and the message size are written only when set, so a section that was read without them
// is written without them.
std::string Description::Application::generateSdpLines(const std::string& eol) const {
  std::string out = Entry::generateSdpLines(eol);
  if (sctp_port_) out += "a=sctp-port:" + std::to_string(*sctp_port_) + eol;
  if (max_message_size_) out += "a=max-message-size:" + std::to_string(*max_message_size_) + eol;
  for (const auto& attribute : attributes_) out += "a=" + attribute + eol;
  return out;
}

// ---- Media ----

Description::Media::RtpMap::RtpMap(int payloadType) : payloadType(payloadType) {}

void Description::Media::RtpMap::addFeedback(std::string feedback) {
  if (std::find(rtcpFbs.begin(), rtcpFbs.end(), feedback) == rtcpFbs.end()) rtcpFbs.push_back(std::move(feedback));
}

void Description::Media::RtpMap::removeFeedback(const std::string& feedback) { EraseValue(rtcpFbs, feedback); }

void Description::Media::RtpMap::addParameter(std::string parameter) {
  if (std::find(fmtps.begin(), fmtps.end(), parameter) == fmtps.end()) fmtps.push_back(std::move(parameter));
}

void Description::Media::RtpMap::removeParameter(const std::string& parameter) { EraseValue(fmtps, parameter); }

Description::Media::Media(const std::string& mline, std::string mid, Direction dir)
    : Entry(mline, std::move(mid), dir) {
  // Formats that could be RTP payload types are taken as such; an rtpmap
  // line for one of them must find it.
  auto words = SplitWords(mline);
  for (size_t i = 3; i < words.size(); ++i) {
    // A format such as "t38", or a number above 127, goes to raw_formats_ and has no RtpMap.
    auto pt = ParseNumber<int>(words[i]);
    if (pt && *pt >= 0 && *pt <= 127) rtpMapFor(*pt);
    else raw_formats_.emplace_back(words[i]);
  }
}

// Gives the other end's view of the section: sendonly becomes recvonly, and the extension
// directions turn too. All else, SSRCs included, is copied as it stands.
Description::Media Description::Media::reciprocate() const {
  Media answer(*this);
  answer.direction_ = Reverse(direction_);
  for (auto& [id, map] : answer.ext_maps_) map.direction = Reverse(map.direction);
  return answer;
}

bool Description::Media::hasPayloadType(int payloadType) const { return rtp_maps_.count(payloadType) > 0; }

// Throws for an unknown payload type. Code that wants the entry created uses rtpMapFor().
Description::Media::RtpMap& Description::Media::rtpMap(int payloadType) {
  auto it = rtp_maps_.find(payloadType);
  if (it == rtp_maps_.end()) throw std::out_of_range("rtpmap not found");
  return it->second;
}

const Description::Media::RtpMap& Description::Media::rtpMap(int payloadType) const {
  auto it = rtp_maps_.find(payloadType);
  if (it == rtp_maps_.end()) throw std::out_of_range("rtpmap not found");
  return it->second;
}

// Keeps rtp_maps_ and order_ in step: each payload type in the map appears once in order_, which
// holds the sequence for the m= line. generateSdpLines looks up each member of order_ with at()
// and would throw if the two drifted apart.
Description::Media::RtpMap& Description::Media::rtpMapFor(int payloadType) {
  auto [it, inserted] = rtp_maps_.try_emplace(payloadType, payloadType);
  if (inserted) order_.push_back(payloadType);
  return it->second;
}

// Replacing a payload type that is already there keeps its place in the order; a new one goes to
// the end.
void Description::Media::addRtpMap(RtpMap map) {
  int pt = map.payloadType;
  rtpMapFor(pt) = std::move(map);
}

void Description::Media::removeRtpMap(int payloadType) {
  rtp_maps_.erase(payloadType);
  order_.erase(std::remove(order_.begin(), order_.end(), payloadType), order_.end());
}

void Description::Media::removeFormat(const std::string& format) {
  // The matches are collected first because removeRtpMap erases from the map this loop walks,
  // which would invalidate its iterator.
  std::vector<int> matching;
  for (const auto& [pt, map] : rtp_maps_)
    if (EqualsNoCase(map.format, format)) matching.push_back(pt);
  for (int pt : matching) removeRtpMap(pt);
}

void Description::Media::addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile) {
  RtpMap map(payloadType);
  map.format = std::move(codec);
  // RTP video formats use a 90 kHz timestamp clock.
  map.clockRate = 90000;
  // What this layer's handlers answer: NACK, PLI, FIR and REMB.
  for (const char* fb : {"nack", "nack pli", "ccm fir", "goog-remb"}) map.addFeedback(fb);
  if (profile) map.addParameter(*profile);
  addRtpMap(std::move(map));
}

void Description::Media::addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile) {
  RtpMap map(payloadType);
  map.format = std::move(codec);
  // Opus is declared in SDP as 48000 with 2 channels whatever the stream really carries, which
  // gives "opus/48000/2".
  map.clockRate = 48000;
  map.encParams = "2";
  if (profile) map.addParameter(*profile);
  addRtpMap(std::move(map));
}

// Calling this again for a known SSRC updates the values that are passed and leaves the others
// alone. The msid is stored as "stream track", and without a track id the stream name serves as
// both: "s" is stored as "s s".
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
  if (std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) == ssrcs_.end()) ssrcs_.push_back(ssrc);
  if (name) cnames_[ssrc] = *name;
  if (msid) msids_[ssrc] = *msid + " " + trackId.value_or(*msid);
}

void Description::Media::removeSSRC(uint32_t ssrc) {
  ssrcs_.erase(std::remove(ssrcs_.begin(), ssrcs_.end(), ssrc), ssrcs_.end());
  cnames_.erase(ssrc);
  msids_.erase(ssrc);
}

// Nothing is inherited from the old SSRC. A name or msid that is not passed here is gone
// afterwards, and a new SSRC goes to the end of the list.
void Description::Media::replaceSSRC(uint32_t old_ssrc, uint32_t ssrc, std::optional<std::string> name,
                                     std::optional<std::string> msid, std::optional<std::string> trackId) {
  removeSSRC(old_ssrc);
  addSSRC(ssrc, std::move(name), std::move(msid), std::move(trackId));
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
  return std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) != ssrcs_.end();
}

void Description::Media::clearSSRCs() {
  ssrcs_.clear();
  cnames_.clear();
  msids_.clear();
}

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
  auto it = cnames_.find(ssrc);
  if (it == cnames_.end()) return std::nullopt;
  return it->second;
}

std::string Description::Media::formats() const {
  std::vector<std::string> items;
  for (int pt : order_) items.push_back(std::to_string(pt));
  items.insert(items.end(), raw_formats_.begin(), raw_formats_.end());
  return Join(items, " ");
}

// Each branch returns once it has taken the line. A malformed one drops to the end and is kept as
// text by Entry.
void Description::Media::parseSdpLine(std::string_view attribute) {
  auto [key, value] = SplitAttribute(attribute);
  if (key == "rtcp-mux") {
    rtcp_mux_ = true;
    return;
  }
  if (key == "rtcp") return;  // implied by rtcp-mux
  if (key == "rtpmap" || key == "rtcp-fb" || key == "fmtp") {
    // The rest must not be empty, so a bare "rtpmap:96" is not taken here.
    if (auto parsed = SplitLeadingNumber(value, 127); parsed && !parsed->second.empty()) {
      auto [pt, rest] = *parsed;
      // Creates the entry if the m= line did not list this payload type, and formats() then lists
      // it as well.
      RtpMap& map = rtpMapFor(pt);
      if (key == "rtcp-fb") {
        map.addFeedback(std::string(rest));
      } else if (key == "fmtp") {
        map.addParameter(std::string(rest));
      } else {
        // <encoding>/<clock>[/<parameters>]
        size_t slash = rest.find('/');
        map.format = std::string(rest.substr(0, slash));
        // Clears what an earlier rtpmap line for this type may have left, so the last one counts
        // as a whole. "opus/48000/2" gives the format "opus", clock 48000 and parameters "2"; a
        // clock that cannot be read stays 0.
        map.clockRate = 0;
        map.encParams.clear();
        if (slash != std::string_view::npos) {
          std::string_view tail = rest.substr(slash + 1);
          size_t second = tail.find('/');
          map.clockRate = ParseNumber<int>(tail.substr(0, second)).value_or(0);
          if (second != std::string_view::npos) map.encParams = std::string(tail.substr(second + 1));
        }
      }
      return;
    }
  } else if (key == "ssrc") {
    // ssrc:<id> <name>[:<value>]
    size_t space = value.find(' ');
    auto ssrc = ParseNumber<uint32_t>(value.substr(0, space));
    if (ssrc) {
      // The SSRC is recorded even when its line has no name or one that is not kept. Of the named
      // values only cname and msid are stored.
      if (!hasSSRC(*ssrc)) ssrcs_.push_back(*ssrc);
      if (space != std::string_view::npos) {
        auto [name, text] = SplitAttribute(value.substr(space + 1));
        if (name == "cname") cnames_[*ssrc] = std::string(text);
        else if (name == "msid") msids_[*ssrc] = std::string(text);
      }
      return;
    }
  } else if (key == "msid") {
    // Rendered again from the SSRC entries when they carry one.
    bool from_ssrc = false;
    // Sees only the ssrc lines read so far. An a=msid line that comes before them is kept as an
    // attribute, and generateSdpLines then adds no second one.
    for (const auto& [ssrc, msid] : msids_) from_ssrc |= msid == value;
    if (from_ssrc) return;
  }
  Entry::parseSdpLine(attribute);
}

std::string Description::Media::generateSdpLines(const std::string& eol) const {
  std::string out = Entry::generateSdpLines(eol);
  if (rtcp_mux_) out += "a=rtcp-mux" + eol;
  for (int pt : order_) {
    const RtpMap& map = rtp_maps_.at(pt);
    std::string p = std::to_string(pt);
    // A static payload type may come without an rtpmap line; its format is then empty and none is
    // written.
    if (!map.format.empty()) {
      out += "a=rtpmap:" + p + " " + map.format + "/" + std::to_string(map.clockRate);
      if (!map.encParams.empty()) out += "/" + map.encParams;
      out += eol;
    }
    for (const auto& fb : map.rtcpFbs) out += "a=rtcp-fb:" + p + " " + fb + eol;
    for (const auto& fmtp : map.fmtps) out += "a=fmtp:" + p + " " + fmtp + eol;
  }
  // Unified Plan peers read the stream association from a=msid.
  bool has_msid_attribute = std::any_of(attributes_.begin(), attributes_.end(),
                                        [](const std::string& a) { return a.rfind("msid:", 0) == 0; });
  // At most one a=msid line is written: the msid of the first SSRC that has one, unless the
  // attributes already contain such a line.
  for (uint32_t ssrc : ssrcs_) {
    auto msid = msids_.find(ssrc);
    if (msid != msids_.end() && !has_msid_attribute) {
      out += "a=msid:" + msid->second + eol;
      has_msid_attribute = true;
    }
  }
  for (const auto& attribute : attributes_) out += "a=" + attribute + eol;
  for (uint32_t ssrc : ssrcs_) {
    std::string s = "a=ssrc:" + std::to_string(ssrc);
    if (auto cname = cnames_.find(ssrc); cname != cnames_.end()) out += s + " cname:" + cname->second + eol;
    if (auto msid = msids_.find(ssrc); msid != msids_.end()) out += s + " msid:" + msid->second + eol;
    // An SSRC with neither cname nor msid still gets a bare line, or it would be lost when the
    // text is read again.
    if (!cnames_.count(ssrc) && !msids_.count(ssrc)) out += s + eol;
  }
  return out;
}

Description::Video::Video(std::string mid, Direction dir) : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H264", std::move(profile));
}
void Description::Video::addH265Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "H265", std::move(profile));
}
void Description::Video::addAV1Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "AV1", std::move(profile));
}
void Description::Video::addVP8Codec(int payloadType, std::optional<std::string> profile) {
  addVideoCodec(payloadType, "VP8", std::move(profile));
}

Description::Audio::Audio(std::string mid, Direction dir) : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
  addAudioCodec(payloadType, "opus", std::move(profile));
}

// ---- Description ----

Description::Description(const std::string& sdp, Type type, Role role)
    : type_(type), role_(role), session_id_(RandomSessionId()) {
  // The role argument and the random session id are defaults: a=setup and o= lines in the text
  // replace them.
  parse(sdp);
}

Description::Description(const std::string& sdp, std::string typeString)
    : Description(sdp, stringToType(typeString)) {}

// The members start at their defaults and the assignment fills them in, so the copying rules live
// in one place.
Description::Description(const Description& other) { *this = other; }

// Written by hand because entries_ holds unique pointers, which have to be cloned. A member added
// to the class must be added here too, or copies will silently lack it.
Description& Description::operator=(const Description& other) {
  // Needed for correctness: on self-assignment, clearing entries_ below would also empty the
  // source.
  if (this == &other) return *this;
  type_ = other.type_;
  role_ = other.role_;
  username_ = other.username_;
  session_id_ = other.session_id_;
  ice_ufrag_ = other.ice_ufrag_;
  ice_pwd_ = other.ice_pwd_;
  ice_options_ = other.ice_options_;
  fingerprint_ = other.fingerprint_;
  attributes_ = other.attributes_;
  bundle_group_ = other.bundle_group_;
  entries_.clear();
  for (const auto& entry : other.entries_) entries_.push_back(entry->clone());
  candidates_ = other.candidates_;
  ended_ = other.ended_;
  return *this;
}

Description::~Description() = default;

// The empty string is a valid way to leave the type open; other unknown words throw.
Description::Type Description::stringToType(const std::string& typeString) {
  if (typeString.empty()) return Type::Unspec;
  if (typeString == "offer") return Type::Offer;
  if (typeString == "answer") return Type::Answer;
  if (typeString == "pranswer") return Type::Pranswer;
  if (typeString == "rollback") return Type::Rollback;
  throw std::invalid_argument("Unknown SDP type: " + typeString);
}

std::string Description::typeToString(Type type) {
  switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "unspec";
  }
}

// Fills in a type that was left open and does not override one that is set.
void Description::hintType(Type type) {
  if (type_ == Type::Unspec) type_ = type;
}

void Description::parse(const std::string& sdp) {
  std::string_view text = sdp;
  Entry* current = nullptr;
  std::vector<std::pair<Entry*, Candidate>> pending;  // section mids are known at its end
  bool seen_version = false;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Accepts both CRLF and plain LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!seen_version) {
      // The first line that is not blank must be the version. Empty text never gets here, so
      // Description("") is a valid empty description, which DeriveAnswer relies on.
      if (line.substr(0, 2) != "v=") throw std::invalid_argument("Invalid SDP: no version line");
      seen_version = true;
      continue;
    }
    // A line not of the form "x=..." is skipped rather than failing the whole description.
    if (line.size() < 2 || line[1] != '=') continue;
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'o') {
      auto words = SplitWords(value);
      if (words.size() >= 2) {
        username_ = std::string(words[0]);
        session_id_ = std::string(words[1]);
      }
    } else if (kind == 'm') {
      auto words = SplitWords(value);
      if (words.empty()) continue;
      std::string mline(value);
      if (words[0] == "application") entries_.push_back(std::make_unique<Application>(mline, ""));
      else entries_.push_back(std::make_unique<Media>(mline, "", Direction::Unknown));
      // The pointer goes to the heap object, not to the vector slot, so it and the copies in
      // pending stay valid as entries_ grows.
      current = entries_.back().get();
      // RFC 8843 sections without a=rtcp-mux are not multiplexed.
      if (auto* media = dynamic_cast<Media*>(current)) media->setRtcpMux(false);
    } else if (kind == 'b' && current) {
      auto [key, rate] = SplitAttribute(value);
      auto* media = dynamic_cast<Media*>(current);
      // Only the AS form, in kilobits per second, is read, and only for media sections;
      // "b=AS:2500" sets 2500.
      if (key == "AS" && media)
        if (auto kbps = ParseNumber<int>(rate); kbps && *kbps >= 0) media->setBitrate(*kbps);
    } else if (kind == 'a') {
      auto [key, attr] = SplitAttribute(value);
      if (key == "setup") {
        // The last readable a=setup in the text decides the role, and other values leave it alone.
        if (attr == "active") role_ = Role::Active;
        else if (attr == "passive") role_ = Role::Passive;
        else if (attr == "actpass") role_ = Role::ActPass;
      } else if (key == "ice-ufrag") {
        // A session-level value is always taken, while one inside a section only fills a gap. With
        // several sections the first to carry a ufrag wins, and the pwd, options and fingerprint
        // below follow the same rule.
        if (!ice_ufrag_ || !current) ice_ufrag_ = std::string(attr);
      } else if (key == "ice-pwd") {
        if (!ice_pwd_ || !current) ice_pwd_ = std::string(attr);
      } else if (key == "ice-options") {
        if (ice_options_.empty() || !current) {
          ice_options_.clear();
          for (auto word : SplitWords(attr)) ice_options_.emplace_back(word);
        }
      } else if (key == "fingerprint") {
        if (!fingerprint_ || !current)
          if (auto fingerprint = ParseFingerprint(attr)) fingerprint_ = fingerprint;
      } else if (key == "candidate") {
        try {
          // Candidate gets the full "candidate:..." text, key included. The section pointer is
          // null for a session-level candidate.
          pending.emplace_back(current, Candidate(std::string(value)));
        } catch (const std::invalid_argument&) {
          // A malformed candidate costs only itself.
        }
      } else if (key == "end-of-candidates") {
        ended_ = true;
      } else if (!current) {
        // generateSession writes the BUNDLE group and msid-semantic lines itself, so neither is
        // kept as an attribute. Groups of other kinds stay as text.
        if (key == "group") {
          auto words = SplitWords(attr);
          if (!words.empty() && words[0] == "BUNDLE")
            bundle_group_ = std::vector<std::string>(words.begin() + 1, words.end());
          else attributes_.emplace_back(value);
        } else if (key != "msid-semantic") {
          attributes_.emplace_back(value);
        }
      } else if (key == "mid") {
        current->mid_ = std::string(attr);
      } else {
        current->parseSdpLine(value);
      }
    }
  }
  // A peer that bundled nothing keeps its sections apart when read back.
  if (seen_version && !bundle_group_) bundle_group_.emplace();
  // A section without a=mid takes its index, as RFC 8829 5.10 numbers them.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i]->mid_.empty()) entries_[i]->mid_ = std::to_string(i);
  // Runs after the loop above has given each section a mid. The hint here comes first and so
  // decides; the one inside addCandidate has no effect on these candidates.
  for (auto& [entry, candidate] : pending) {
    candidate.hintMid(entry ? entry->mid() : bundleMid());
    addCandidate(std::move(candidate));
  }
}

// The mid given to candidates that arrive without one: the first in the group, else the first
// section still in use, else "0".
std::string Description::bundleMid() const {
  if (bundle_group_ && !bundle_group_->empty()) return bundle_group_->front();
  // Without a group every section has its own transport; the first one leads.
  for (const auto& entry : entries_)
    if (!entry->isRemoved()) return entry->mid();
  return "0";
}

void Description::setIceAttribute(std::string ufrag, std::string pwd) {
  ice_ufrag_ = std::move(ufrag);
  ice_pwd_ = std::move(pwd);
}

void Description::setFingerprint(CertificateFingerprint fingerprint) {
  // Unlike parse(), which skips a bad fingerprint, this throws. Callers must pass upper-case hex
  // with colons.
  if (!fingerprint.isValid()) throw std::invalid_argument("Invalid certificate fingerprint");
  fingerprint_ = std::move(fingerprint);
}

void Description::addIceOption(std::string option) {
  if (std::find(ice_options_.begin(), ice_options_.end(), option) == ice_options_.end())
    ice_options_.push_back(std::move(option));
}

void Description::removeIceOption(const std::string& option) { EraseValue(ice_options_, option); }

// Hands the candidates over and resets the end mark with them, so later candidates start a new
// batch. The clear() is there because a moved-from vector has no guaranteed content.
std::vector<Candidate> Description::extractCandidates() {
  std::vector<Candidate> out = std::move(candidates_);
  candidates_.clear();
  ended_ = false;
  return out;
}

bool Description::hasCandidate(const Candidate& candidate) const {
  return std::find(candidates_.begin(), candidates_.end(), candidate) != candidates_.end();
}

void Description::addCandidate(Candidate candidate) {
  candidate.hintMid(bundleMid());
  // Equality leaves the mid out, so a candidate repeated in several bundled sections is kept once,
  // under the mid it was first seen with.
  if (!hasCandidate(candidate)) candidates_.push_back(std::move(candidate));
}

void Description::addCandidates(std::vector<Candidate> candidates) {
  for (auto& candidate : candidates) addCandidate(std::move(candidate));
}

bool Description::hasApplication() const { return application() != nullptr; }

bool Description::hasAudioOrVideo() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) {
    return !e->isRemoved() && dynamic_cast<const Media*>(e.get()) != nullptr;
  });
}

// Removed sections count here, unlike in hasApplication() and hasAudioOrVideo(), because their mid
// still appears in the text.
bool Description::hasMid(const std::string& mid) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->mid() == mid; });
}

std::variant<Description::Media*, Description::Application*> Description::media(int index) {
  if (index < 0 || index >= mediaCount()) throw std::out_of_range("Media index out of range");
  Entry* entry = entries_[static_cast<size_t>(index)].get();
  if (auto* application = dynamic_cast<Application*>(entry)) return application;
  // entries_ holds only Application and Media objects, so what is not the first must be the
  // second. A new kind of section would break this cast.
  return static_cast<Media*>(entry);
}

std::variant<const Description::Media*, const Description::Application*> Description::media(int index) const {
  // The const_cast lets both versions share one lookup; the other overload changes nothing.
  auto item = const_cast<Description*>(this)->media(index);
  if (auto* application = std::get_if<Application*>(&item)) return *application;
  return std::get<Media*>(item);
}

// A removed data section does not count, so this can be null although the text has an application
// line.
Description::Application* Description::application() {
  for (const auto& entry : entries_)
    if (auto* application = dynamic_cast<Application*>(entry.get()); application && !application->isRemoved())
      return application;
  return nullptr;
}

const Description::Application* Description::application() const {
  return const_cast<Description*>(this)->application();
}

// Stores a clone, so later changes to the argument do not reach the description. The index
// returned fits media().
int Description::addMedia(const Media& media) {
  entries_.push_back(media.clone());
  return mediaCount() - 1;
}

int Description::addMedia(const Application& application) {
  entries_.push_back(application.clone());
  return mediaCount() - 1;
}

int Description::addApplication(std::string mid) { return addMedia(Application(std::move(mid))); }

int Description::addVideo(std::string mid, Direction dir) { return addMedia(Video(std::move(mid), dir)); }

int Description::addAudio(std::string mid, Direction dir) { return addMedia(Audio(std::move(mid), dir)); }

void Description::clearMedia() { entries_.clear(); }

std::string Description::generateSession(const std::string& eol) const {
  std::string out = "v=0" + eol;
  out += "o=" + username_ + " " + session_id_ + " 0 IN IP4 127.0.0.1" + eol;
  out += "s=-" + eol;
  out += "t=0 0" + eol;
  std::vector<std::string> bundle;
  // A group that is set is narrowed to sections that exist and are in use, in group order: "0 1 2"
  // with section 1 removed is written as "0 2". An unset group bundles all sections in use, while
  // an empty one writes no group line.
  if (bundle_group_) {
    for (const auto& mid : *bundle_group_)
      if (std::any_of(entries_.begin(), entries_.end(),
                      [&](const auto& e) { return e->mid() == mid && !e->isRemoved(); }))
        bundle.push_back(mid);
  } else {
    for (const auto& entry : entries_)
      if (!entry->isRemoved()) bundle.push_back(entry->mid());
  }
  if (!bundle.empty()) out += "a=group:BUNDLE " + Join(bundle, " ") + eol;
  if (hasAudioOrVideo()) out += "a=msid-semantic:WMS *" + eol;
  for (const auto& attribute : attributes_) out += "a=" + attribute + eol;
  return out;
}

// The transport settings are kept once per description but repeated in each section, where SDP
// peers look for them.
std::string Description::generateEntry(const Entry& entry, bool first, const std::string& eol) const {
  std::string out = "m=" + entry.type() + " " + entry.description() + eol;
  // A placeholder address, like port 9 on the m= line; the real ones travel in the candidates.
  out += "c=IN IP4 0.0.0.0" + eol;
  // A negative bitrate means that none was set.
  if (auto* media = dynamic_cast<const Media*>(&entry); media && media->bitrate() >= 0)
    out += "b=AS:" + std::to_string(media->bitrate()) + eol;
  out += "a=mid:" + entry.mid() + eol;
  out += "a=setup:" + RoleToString(role_) + eol;
  if (ice_ufrag_) out += "a=ice-ufrag:" + *ice_ufrag_ + eol;
  if (ice_pwd_) out += "a=ice-pwd:" + *ice_pwd_ + eol;
  if (!ice_options_.empty()) out += "a=ice-options:" + Join(ice_options_, " ") + eol;
  if (fingerprint_)
    out += "a=fingerprint:" + CertificateFingerprint::AlgorithmIdentifier(fingerprint_->algorithm) + " " +
           fingerprint_->value + eol;
  out += entry.generateSdpLines(eol);
  if (first) {
    // One transport for the bundle: its candidates go with the first section.
    for (const auto& candidate : candidates_) out += "a=" + candidate.candidate() + eol;
    if (ended_) out += "a=end-of-candidates" + eol;
  }
  return out;
}

// Candidates go with the first section still in use, since a removed one has no transport. With
// sections removed, audio, video, the flag is false, true, false. If all are removed, no
// candidates are written.
std::string Description::generateSdp(const std::string& eol) const {
  std::string out = generateSession(eol);
  bool first = true;
  for (const auto& entry : entries_) {
    out += generateEntry(*entry, first && !entry->isRemoved(), eol);
    if (!entry->isRemoved()) first = false;
  }
  return out;
}

// Works on a copy that keeps the transport settings and candidates but has a single data section,
// a default one if there is none in use. The group is reset so that this section's mid is bundled
// even if the old group did not name it.
std::string Description::generateApplicationSdp(const std::string& eol) const {
  Description only(*this);
  only.entries_.clear();
  only.bundle_group_.reset();
  only.entries_.push_back(application() ? application()->clone() : Application().clone());
  return only.generateSdp(eol);
}

namespace impl {
namespace {

std::optional<Description::Media> AnswerMedia(const Description::Media& offered,
                                              const Description::Media* local) {
  // The offer's section with its payload types, SSRCs and extension maps narrowed.
  Description::Media answer(offered.type() + " 9 " + offered.protocol(), offered.mid(), Direction::Inactive);
  // Goes by the offer's list, so the answer keeps the offerer's payload numbers and order. If the
  // offer has 102 for H264/90000 and the local track uses 96 for it, the answer says 102.
  for (int pt : offered.payloadTypes()) {
    const auto& map = offered.rtpMap(pt);
    bool usable = false;
    if (local) {
      for (int lpt : local->payloadTypes()) {
        const auto& mine = local->rtpMap(lpt);
        usable |= EqualsNoCase(mine.format, map.format) && mine.clockRate == map.clockRate;
      }
    } else {
      usable = IsKnownCodec(map.format);
    }
    if (usable) answer.addRtpMap(map);
  }
  // With no codec in common there is no section to offer back, and the caller writes a rejected
  // one instead.
  if (answer.payloadTypes().empty()) return std::nullopt;
  Direction offer_dir = offered.direction();
  if (local) {
    Direction mine = local->direction();
    // We send only if the offerer receives and our track sends, and the reverse for receiving. An
    // offer of sendonly against a local sendrecv track gives recvonly.
    answer.setDirection(FromFlags(Receives(offer_dir) && Sends(mine), Sends(offer_dir) && Receives(mine)));
    // Extensions are matched by URI, since each side numbers them for itself. The answer uses the
    // offerer's id.
    for (int id : offered.extIds()) {
      const auto* map = offered.extMap(id);
      for (int lid : local->extIds())
        if (local->extMap(lid)->uri == map->uri) answer.addExtMap(Description::Entry::ExtMap(id, map->uri));
    }
    // SSRCs announce what this side will send, so an answer that only receives lists none.
    if (Sends(answer.direction()))
      for (uint32_t ssrc : local->getSSRCs()) {
        answer.addSSRC(ssrc, local->getCNameForSsrc(ssrc));
      }
    answer.setBitrate(local->bitrate());
  } else {
    // Without a local track there is nothing to send: the answer receives if the offerer sends and
    // is inactive otherwise.
    answer.setDirection(Sends(offer_dir) ? Direction::RecvOnly : Direction::Inactive);
  }
  answer.setRtcpMux(true);
  return answer;
}

}  // namespace

Description DeriveAnswer(const Description& offer, const AnswerParameters& local) {
  // The answer must settle on one side, so "actpass" is not passed back: this end is active unless
  // the offerer already claimed that role.
  Description::Role role =
      offer.role() == Description::Role::Active ? Description::Role::Passive : Description::Role::Active;
  // Empty text parses to a description with no sections and a fresh session id.
  Description answer("", Description::Type::Answer, role);
  answer.setIceAttribute(local.iceUfrag, local.icePwd);
  if (local.fingerprint) answer.setFingerprint(*local.fingerprint);
  for (const auto& option : local.iceOptions) answer.addIceOption(option);

  std::vector<std::string> accepted;
  // One answer section is added for each offered one, in the same order, because the offer/answer
  // model pairs them by position. A refused section must therefore still be written.
  for (int i = 0; i < offer.mediaCount(); ++i) {
    auto item = offer.media(i);
    if (auto* app = std::get_if<const Description::Application*>(&item)) {
      // Local settings win where they are given; otherwise the library defaults apply, not the
      // values of the offer.
      Description::Application mine = local.localApplication.value_or(Description::Application((*app)->mid()));
      Description::Application section((*app)->mid());
      section.setSctpPort(mine.sctpPort().value_or(kDefaultSctpPort));
      section.setMaxMessageSize(mine.maxMessageSize().value_or(kLocalMaxMessageSize));
      if ((*app)->isRemoved()) section.markRemoved();
      else accepted.push_back(section.mid());
      answer.addMedia(section);
      continue;
    }
    const Description::Media& offered = *std::get<const Description::Media*>(item);
    const Description::Media* mine = nullptr;
    // Local tracks are matched by mid alone; if two share one, the later one is used.
    for (const auto& track : local.localMedia)
      if (track.mid() == offered.mid()) mine = &track;
    std::optional<Description::Media> section;
    // Sections other than audio and video are rejected without a look at their formats.
    if (!offered.isRemoved() && (offered.type() == "audio" || offered.type() == "video"))
      section = AnswerMedia(offered, mine);
    if (!section) {
      // Rejected: port 0 with the offered formats (RFC 8829 5.3.1).
      Description::Media rejected(offered);
      rejected.markRemoved();
      rejected.setDirection(Direction::Inactive);
      rejected.clearSSRCs();
      answer.addMedia(rejected);
      continue;
    }
    accepted.push_back(section->mid());
    answer.addMedia(*section);
  }
  // BUNDLE only what the offer bundled (RFC 8843 7.3).
  std::vector<std::string> bundle;
  // Filtering the offer's list keeps its order: a group of "0 1 2" with section 1 rejected becomes
  // "0 2".
  if (auto group = offer.bundleGroup())
    for (const auto& mid : *group)
      if (std::find(accepted.begin(), accepted.end(), mid) != accepted.end()) bundle.push_back(mid);
  // Set even when empty, because an unset group would make generateSession bundle all sections in
  // use.
  answer.setBundleGroup(bundle);
  return answer;
}

}  // namespace impl
}  // namespace rtc
