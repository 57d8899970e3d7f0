// Session descriptions (RFC 8866 SDP as JSEP, RFC 8829, uses it): sections,
// codecs, extension maps, SSRCs, ICE and DTLS attributes, and answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datachannel/candidate.h"

namespace rtc {

// One whole fmtp parameter string, with its parts joined by semicolons. For payload type 96 it
// appears in a rendered section as "a=fmtp:96
// profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1".
inline constexpr char kDefaultH264VideoProfile[] =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
// Default argument of Audio::addOpusCodec. Leaving the argument out selects this text, while
// passing std::nullopt explicitly asks for no profile, so the two calls are not interchangeable.
inline constexpr char kDefaultOpusAudioProfile[] = "minptime=10;useinbandfec=1";
inline constexpr uint16_t kDefaultSctpPort = 5000;
// What this layer's SCTP association takes in one message.
inline constexpr size_t kLocalMaxMessageSize = 262144;
// RFC 8841: a peer that states no max-message-size takes 64 KiB.
inline constexpr size_t kDefaultRemoteMaxMessageSize = 65536;

// Owns its sections in m= line order and holds ICE, DTLS and candidate data once for the whole
// session. Rendering repeats the setup, ufrag, pwd and fingerprint lines inside each section, so
// changing one here changes it for them all.
class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  // Value of a=setup. An offer normally says ActPass and leaves the choice open; an answer must
  // settle it: ActPass or Passive is answered with Active, and Active with Passive.
  enum class Role { ActPass, Passive, Active };
  // Seen from the side that states the description, so the same stream is SendOnly in one side's
  // text and RecvOnly in the other's. Unknown stands for a section or extension that states no
  // direction.
  enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

  // Both fields are public, so an instance can hold text that does not fit its algorithm.
  // Description::setFingerprint throws std::invalid_argument for such a value, whereas parsing
  // drops the line and carries on.
  struct CertificateFingerprint {
    enum class Algorithm { Sha1, Sha224, Sha256, Sha384, Sha512 };
    static std::string AlgorithmIdentifier(Algorithm algorithm);  // "sha-256"
    // Fixes the length isValid() expects: SHA-256 has 32 bytes, hence 64 digits and 31 colons, 95
    // characters. The same text labelled Sha1 (20 bytes, 59 characters) is invalid.
    static size_t AlgorithmSize(Algorithm algorithm);             // digest bytes
    // Colon-separated upper-case hex of the right length.
    bool isValid() const;

    Algorithm algorithm = Algorithm::Sha256;
    std::string value;
  };

  // State common to every kind of m= section. Subclasses supply the format list of the m= line and
  // a clone(), and extend parsing and rendering with the attributes only they understand.
  class Entry {
   public:
    struct ExtMap {
      // Defaults for all arguments make the type default-constructible. The attributes text is not
      // an argument and has to be assigned afterwards.
      ExtMap(int id = 0, std::string uri = "", Direction direction = Direction::Unknown);
      int id;
      std::string uri;
      std::string attributes;
      Direction direction;
    };

    // mline: "<type> <port> <protocol>" or just "<type>".
    Entry(const std::string& mline, std::string mid, Direction dir = Direction::Unknown);
    virtual ~Entry() = default;
    // Sections are held through base pointers, so a plain copy would slice them. Each concrete
    // class overrides this with its own type; a subclass that did not would be cloned as its
    // parent.
    virtual std::unique_ptr<Entry> clone() const = 0;

    const std::string& type() const { return type_; }
    const std::string& protocol() const { return protocol_; }
    virtual std::string description() const;  // the m= line after the type
    const std::string& mid() const { return mid_; }
    Direction direction() const { return direction_; }
    void setDirection(Direction dir) { direction_ = dir; }
    bool isRemoved() const { return removed_; }
    // A removed section keeps its place, because offer and answer pair their sections by position.
    // It renders with port 0, as in "m=text 0 RTP/AVP 98", and leaves the default BUNDLE group. No
    // setter clears the flag.
    void markRemoved() { removed_ = true; }

    const std::vector<std::string>& attributes() const { return attributes_; }
    // Takes the text without "a=". Adding a text that is already there leaves the list unchanged.
    void addAttribute(std::string attribute);
    void removeAttribute(const std::string& attribute);

    std::vector<int> extIds() const;
    const ExtMap* extMap(int id) const;
    void addExtMap(ExtMap map);
    void removeExtMap(int id);

    // The view does not own its characters, so an override must copy whatever it keeps beyond the
    // call.
    virtual void parseSdpLine(std::string_view line);
    // Section lines after the c= line, each followed by eol.
    virtual std::string generateSdpLines(const std::string& eol) const;

   protected:
    // An enclosing class gets no special access to its nested classes, so Description needs this
    // for the protected members. Friendship is not inherited: the private fields of Application
    // and Media stay reachable only through their methods.
    friend class Description;
    // The tail of the m= line: "webrtc-datachannel" for a data section, or payload types in order
    // of preference, such as "101 96", for media.
    virtual std::string formats() const = 0;
    std::string type_;
    std::string protocol_;
    std::string mid_;
    Direction direction_;
    bool removed_ = false;
    std::vector<std::string> attributes_;
    // Ids have meaning only within one negotiated section. When both sides know the same URI under
    // different ids, the answer uses the offer's: local 3 against offered 2 gives 2.
    std::map<int, ExtMap> ext_maps_;
  };

  class Application : public Entry {
   public:
    explicit Application(std::string mid = "data");
    Application(const std::string& mline, std::string mid);
    std::unique_ptr<Entry> clone() const override { return std::make_unique<Application>(*this); }

    std::optional<uint16_t> sctpPort() const { return sctp_port_; }
    void setSctpPort(uint16_t port) { sctp_port_ = port; }
    // Fills a gap without overriding what was stated: after a parsed port of 5000, a hint of 6000
    // changes nothing, while setSctpPort(6000) would replace it.
    void hintSctpPort(uint16_t port) { if (!sctp_port_) sctp_port_ = port; }
    // Unset means the section had no such line, which differs from a stated size;
    // kDefaultRemoteMaxMessageSize is the limit that applies to a peer in that case.
    std::optional<size_t> maxMessageSize() const { return max_message_size_; }
    void setMaxMessageSize(size_t size) { max_message_size_ = size; }

    Application reciprocate() const;
    void parseSdpLine(std::string_view line) override;
    std::string generateSdpLines(const std::string& eol) const override;

   protected:
    std::string formats() const override { return format_; }

   private:
    std::string format_ = "webrtc-datachannel";
    std::optional<uint16_t> sctp_port_;
    std::optional<size_t> max_message_size_;
  };

  class Media : public Entry {
   public:
    // One payload type with its codec. Each rtcpFbs element is a full feedback text, so "nack" and
    // "nack pli" are two entries, and each fmtps element is a full parameter string, not split at
    // semicolons.
    struct RtpMap {
      explicit RtpMap(int payloadType = 0);
      void addFeedback(std::string feedback);
      void removeFeedback(const std::string& feedback);
      void addParameter(std::string parameter);
      void removeParameter(const std::string& parameter);

      int payloadType;
      std::string format;
      int clockRate = 0;
      std::string encParams;  // channels for audio
      std::vector<std::string> rtcpFbs;
      std::vector<std::string> fmtps;
    };

    Media(const std::string& mline, std::string mid, Direction dir = Direction::SendOnly);
    std::unique_ptr<Entry> clone() const override { return std::make_unique<Media>(*this); }

    // The same section as the other side would state it.
    Media reciprocate() const;

    std::vector<int> payloadTypes() const { return order_; }
    bool hasPayloadType(int payloadType) const;
    // Edits through the reference reach the stored map, but payloadType must stay as it is: the
    // number is also the key in rtp_maps_ and an element of order_, and neither would follow.
    RtpMap& rtpMap(int payloadType);  // throws std::out_of_range
    const RtpMap& rtpMap(int payloadType) const;
    void addRtpMap(RtpMap map);
    void removeRtpMap(int payloadType);
    // Compares codec names without regard to case, so "vp8" removes a codec added as "VP8".
    void removeFormat(const std::string& format);
    void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);
    void addAudioCodec(int payloadType, std::string codec, std::optional<std::string> profile = std::nullopt);

    void addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid = std::nullopt,
                 std::optional<std::string> trackId = std::nullopt);
    void removeSSRC(uint32_t ssrc);
    // The new SSRC is described by these arguments: replacing 1 (name "a") by 2 with name "b"
    // leaves 2 known as "b" and 1 gone.
    void replaceSSRC(uint32_t old_ssrc, uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
    bool hasSSRC(uint32_t ssrc) const;
    void clearSSRCs();
    std::vector<uint32_t> getSSRCs() const { return ssrcs_; }
    std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

    int bitrate() const { return bitrate_; }  // b=AS in kbps, -1 unset
    void setBitrate(int bitrate) { bitrate_ = bitrate; }
    bool rtcpMux() const { return rtcp_mux_; }
    void setRtcpMux(bool mux) { rtcp_mux_ = mux; }

    void parseSdpLine(std::string_view line) override;
    std::string generateSdpLines(const std::string& eol) const override;

   protected:
    std::string formats() const override;

   private:
    RtpMap& rtpMapFor(int payloadType);  // creates on first use, keeps order
    // Payload types in m= line order, which states preference. The map below sorts by number and
    // would turn "101 96" into 96, 101, so order is kept apart; adding or removing a codec has to
    // update both.
    std::vector<int> order_;
    std::map<int, RtpMap> rtp_maps_;
    // Lists the sources in order; the two maps below hold details by SSRC. An SSRC may lack a name
    // or msid, so presence is decided by this list, and removal must clear all three.
    std::vector<uint32_t> ssrcs_;
    std::map<uint32_t, std::string> cnames_;
    std::map<uint32_t, std::string> msids_;  // "stream track"
    std::vector<std::string> raw_formats_;    // non-numeric formats of non-RTP sections
    int bitrate_ = -1;
    bool rtcp_mux_ = true;
  };

  // Adds codec helpers but no data members, so copying a Video into a Media, as a vector of Media
  // does, loses the dynamic type and no content. Audio is built the same way.
  class Video : public Media {
   public:
    explicit Video(std::string mid = "video", Direction dir = Direction::SendOnly);
    std::unique_ptr<Entry> clone() const override { return std::make_unique<Video>(*this); }
    void addH264Codec(int payloadType, std::optional<std::string> profile = kDefaultH264VideoProfile);
    void addH265Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
    void addAV1Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
    void addVP8Codec(int payloadType, std::optional<std::string> profile = std::nullopt);
  };

  class Audio : public Media {
   public:
    explicit Audio(std::string mid = "audio", Direction dir = Direction::SendOnly);
    std::unique_ptr<Entry> clone() const override { return std::make_unique<Audio>(*this); }
    void addOpusCodec(int payloadType, std::optional<std::string> profile = kDefaultOpusAudioProfile);
  };

  // Throws std::invalid_argument when the text is not SDP.
  explicit Description(const std::string& sdp = "", Type type = Type::Unspec, Role role = Role::ActPass);
  Description(const std::string& sdp, std::string typeString);
  // The unique_ptr elements of entries_ rule out an implicit copy, so copying is written by hand
  // and needs Entry::clone() to give the copy its own sections. A field added to the class needs a
  // look at both copy operations.
  Description(const Description& other);
  Description& operator=(const Description& other);
  // Moving hands over the section pointers without relocating the sections themselves.
  Description(Description&&) noexcept = default;
  Description& operator=(Description&&) noexcept = default;
  ~Description();

  static Type stringToType(const std::string& typeString);  // throws on an unknown text
  static std::string typeToString(Type type);

  Type type() const { return type_; }
  std::string typeString() const { return typeToString(type_); }
  Role role() const { return role_; }
  void hintType(Type type);
  void setRole(Role role) { role_ = role; }
  std::string bundleMid() const;  // first mid of the bundle, "0" without sections
  std::optional<std::string> iceUfrag() const { return ice_ufrag_; }
  std::optional<std::string> icePwd() const { return ice_pwd_; }
  std::vector<std::string> iceOptions() const { return ice_options_; }
  std::optional<CertificateFingerprint> fingerprint() const { return fingerprint_; }
  bool ended() const { return ended_; }

  void setIceAttribute(std::string ufrag, std::string pwd);
  void setFingerprint(CertificateFingerprint fingerprint);
  void addIceOption(std::string option);
  void removeIceOption(const std::string& option);

  std::vector<Candidate> candidates() const { return candidates_; }
  // Hands the list to the caller and leaves none behind. It also resets the ended flag, so a
  // description rendered afterwards no longer claims that gathering is complete.
  std::vector<Candidate> extractCandidates();
  bool hasCandidate(const Candidate& candidate) const;
  // A candidate already present is ignored. One that carries no mid is assigned that of the
  // bundle's first section, "screen-0" in a group of screen-0, audio-stream and data.
  void addCandidate(Candidate candidate);
  void addCandidates(std::vector<Candidate> candidates);
  void endCandidates() { ended_ = true; }

  bool hasApplication() const;
  bool hasAudioOrVideo() const;
  bool hasMid(const std::string& mid) const;
  int mediaCount() const { return static_cast<int>(entries_.size()); }
  // Throws std::out_of_range for a bad index.
  std::variant<Media*, Application*> media(int index);
  // The alternative tells the kind of section, and std::get with the wrong one throws
  // std::bad_variant_access. The pointers do not own: the section still belongs to this
  // description. Removed sections count towards the index too.
  std::variant<const Media*, const Application*> media(int index) const;
  Application* application();
  const Application* application() const;
  int addMedia(const Media& media);
  int addMedia(const Application& application);
  int addApplication(std::string mid = "data");
  int addVideo(std::string mid = "video", Direction dir = Direction::SendOnly);
  int addAudio(std::string mid = "audio", Direction dir = Direction::SendOnly);
  void clearMedia();

  // The mids in the BUNDLE group; unset means every section that is not removed.
  std::optional<std::vector<std::string>> bundleGroup() const { return bundle_group_; }
  // An empty list is not the same as std::nullopt: the first names a group without members, the
  // second falls back to the sections that are not removed.
  void setBundleGroup(std::optional<std::vector<std::string>> mids) { bundle_group_ = std::move(mids); }

  std::string generateSdp(const std::string& eol = "\r\n") const;
  // Narrows the BUNDLE group along with the sections: with a video "v" and an application "data",
  // the group line reads "BUNDLE data".
  std::string generateApplicationSdp(const std::string& eol = "\r\n") const;
  operator std::string() const { return generateSdp("\r\n"); }

 private:
  std::string generateSession(const std::string& eol) const;
  std::string generateEntry(const Entry& entry, bool first, const std::string& eol) const;
  void parse(const std::string& sdp);

  Type type_ = Type::Unspec;
  Role role_ = Role::ActPass;
  std::string username_ = "rtc";
  // Random for a new description but taken over from parsed text, so reading and rendering again
  // keeps the o= line's id.
  std::string session_id_;
  std::optional<std::string> ice_ufrag_;
  std::optional<std::string> ice_pwd_;
  std::vector<std::string> ice_options_;
  std::optional<CertificateFingerprint> fingerprint_;
  std::vector<std::string> attributes_;  // unknown session-level attributes
  std::optional<std::vector<std::string>> bundle_group_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<Candidate> candidates_;
  bool ended_ = false;
};

std::string DirectionToString(Description::Direction direction);  // "sendrecv"; "" for Unknown

namespace impl {

// What the answering side brings to an answer.
struct AnswerParameters {
  std::string iceUfrag;
  std::string icePwd;
  std::optional<Description::CertificateFingerprint> fingerprint;
  std::vector<std::string> iceOptions;
  // Elements are plain Media, so Video and Audio objects are sliced on insertion. An offered
  // section whose mid has no partner here is still answered, for example as inactive.
  std::vector<Description::Media> localMedia;  // the local tracks' sections, matched by mid
  // May stay unset: an offered data section is then still accepted, with port 5000 and
  // kLocalMaxMessageSize.
  std::optional<Description::Application> localApplication;
};

// The answer (RFC 8829 5.3.1) to a remote offer.
Description DeriveAnswer(const Description& offer, const AnswerParameters& local);

}  // namespace impl
}  // namespace rtc
