/*
 * Builds a ServerConfig from the environment, the command line and configuration files.
 * ParseServerArgs walks the arguments in order and hands each name and value to Apply, which looks
 * the name up in one of two tables: flags, or options with a setter that checks the value and
 * stores it. ApplyFile feeds the lines of a file through the same Apply, so both sources share
 * names, ranges and messages. Settings that overwrite take the last value given, while STUN and
 * TURN URLs add up. The config reaches the result only after the final cross-checks, so a caller
 * never sees a half-filled one.
 */
#include "signal_server/server_config.h"

#include "signal_server/test_announcements.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

namespace brennvale::signal_server {
namespace {

// Text of nothing but blanks gives an empty string; without that early return, substr would throw
// on npos.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Accepts a whole decimal number within min and max, both inclusive, and leaves *out untouched on
// failure. For a port, "70000" converts but exceeds 65535, and "80x" stops at the x.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so a stale value
  // would refuse a good number.
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseDouble(const std::string& text, double min, double max, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The range test is written as a negation so that "nan" fails too: comparisons with NaN are
  // false, and value < min || value > max would let it through. Overflow gives infinity, which is
  // above any finite max.
  if (*end != '\0' || !(value >= min && value <= max)) return false;
  *out = value;
  return true;
}

// Reads the whole file in binary and strips blanks at both ends, so the newline an editor adds
// does not become part of the key. Blanks inside the secret stay. *error is set on each failure,
// and Apply shows that text in place of its general message.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
  // A secret is short; a longer file (or a device without end) is a mistake.
  constexpr size_t kMaxSecretFileBytes = 4096;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read TURN secret file " + path;
    return false;
  }
  // One byte more than allowed is requested: a count of 4097 proves the file is too long without
  // reading the rest. The limit applies before trimming, so 4096 characters plus a newline are
  // refused.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) {
    *error = "TURN secret file " + path + " is longer than 4096 bytes";
    return false;
  }
  *secret = Trim(text);
  if (secret->empty()) {
    *error = "TURN secret file " + path + " is empty";
    return false;
  }
  return true;
}

using Setter = std::function<bool(ServerConfig&, const std::string&, std::string*)>;

// Makes a setter for one integer member of ServerConfig. The range is checked in 64 bits before
// the cast to T, so min and max must fit T or the cast could change the value. The error argument
// is unused, which leaves the wording to Apply.
template <typename T>
Setter IntSetter(T ServerConfig::*member, int64_t min, int64_t max) {
  return [member, min, max](ServerConfig& c, const std::string& v, std::string*) {
    int64_t value = 0;
    if (!ParseInt(v, min, max, &value)) return false;
    c.*member = static_cast<T>(value);
    return true;
  };
}

// As IntSetter, but the member lives in the nested fault struct, which a pointer to a ServerConfig
// member cannot reach.
template <typename T>
Setter FaultIntSetter(T FaultConfig::*member, int64_t min, int64_t max) {
  return [member, min, max](ServerConfig& c, const std::string& v, std::string*) {
    int64_t value = 0;
    if (!ParseInt(v, min, max, &value)) return false;
    c.fault.*member = static_cast<T>(value);
    return true;
  };
}

const std::map<std::string, Setter>& ValueOptions() {
  // Built on the first call and shared afterwards. Callers compare an iterator from one call with
  // end() from another, which is valid only because both calls return the same map.
  static const std::map<std::string, Setter> options = {
      {"listen", [](ServerConfig& c, const std::string& v, std::string*) {
         // The value is stored before it is checked, here and in several setters below. That does
         // no harm because a false result makes ParseServerArgs return without handing out the
         // config.
         c.listen_address = v;
         return !v.empty();
       }},
      {"port", IntSetter(&ServerConfig::port, 0, 65535)},
      {"cert", [](ServerConfig& c, const std::string& v, std::string*) {
         c.cert_file = v;
         return !v.empty();
       }},
      {"key", [](ServerConfig& c, const std::string& v, std::string*) {
         c.key_file = v;
         return !v.empty();
       }},
      {"heartbeat-seconds", IntSetter(&ServerConfig::heartbeat_seconds, 0, 3600)},
      {"stun", [](ServerConfig& c, const std::string& v, std::string*) {
         // Each use appends, so a URL in a configuration file and one on the command line are both
         // handed out, in the order they were read.
         c.stun_urls.push_back(v);
         return v.rfind("stun:", 0) == 0;
       }},
      {"turn", [](ServerConfig& c, const std::string& v, std::string*) {
         c.turn_urls.push_back(v);
         // Only the scheme is checked here, so "turns:" is refused. Host and port are looked at
         // later, by SplitTurnUrl, when the legacy object is built.
         return v.rfind("turn:", 0) == 0;
       }},
      {"turn-secret-file",
       [](ServerConfig& c, const std::string& v, std::string* error) {
         return ReadSecretFile(v, &c.turn_secret, error);
       }},
      {"turn-ttl-seconds", IntSetter(&ServerConfig::turn_ttl_seconds, 60, 30LL * 24 * 3600)},
      {"reconnect-ttl-seconds",
       IntSetter(&ServerConfig::reconnect_ttl_seconds, 60, 365LL * 24 * 3600)},
      {"max-message-bytes", IntSetter(&ServerConfig::max_message_bytes, 1024, 16 << 20)},
      {"messages-per-second",
       [](ServerConfig& c, const std::string& v, std::string*) {
         // Fractions are allowed: 0.5 means one message every two seconds.
         return ParseDouble(v, 0.1, 1e6, &c.messages_per_second);
       }},
      {"message-burst",
       [](ServerConfig& c, const std::string& v, std::string*) {
         return ParseDouble(v, 1, 1e6, &c.message_burst);
       }},
      {"routed-bytes-per-second",
       IntSetter(&ServerConfig::routed_bytes_per_second, 1, int64_t{1} << 30)},
      {"routed-burst-bytes", IntSetter(&ServerConfig::routed_burst_bytes, 4096, int64_t{1} << 30)},
      {"login-timeout-ms", IntSetter(&ServerConfig::login_timeout_ms, 100, 600000)},
      {"max-auth-failures", IntSetter(&ServerConfig::max_auth_failures, 1, 1000)},
      {"max-id-auth-failures", IntSetter(&ServerConfig::max_id_auth_failures, 0, 100000)},
      {"auth-window-seconds", IntSetter(&ServerConfig::auth_window_seconds, 1, 3600)},
      {"max-device-bindings", IntSetter(&ServerConfig::max_device_bindings, 1, 100000000)},
      {"max-remembered-ids", IntSetter(&ServerConfig::max_remembered_ids, 1, 100000000)},
      {"new-bindings-per-hour", IntSetter(&ServerConfig::new_bindings_per_hour, 0, 1000000)},
      {"new-binding-burst", IntSetter(&ServerConfig::new_binding_burst, 1, 1000000)},
      {"web-client-root", [](ServerConfig& c, const std::string& v, std::string*) {
         c.web_client_root = v;
         return !v.empty();
       }},
      {"test-announcements",
       [](ServerConfig& c, const std::string& v, std::string* error) {
         // Loaded here so that a bad catalog stops the start with its own message. What the config
         // keeps is the path, not the content.
         if (!LoadTestAnnouncements(v, error)) return false;
         c.test_announcements_file = v;
         return true;
       }},
      {"fault-close-code", FaultIntSetter(&FaultConfig::close_code, 1000, 4999)},
      {"fault-close-after-ms", FaultIntSetter(&FaultConfig::close_after_ms, 0, 3600000)},
      {"fault-refuse-login-retry-after",
       FaultIntSetter(&FaultConfig::refuse_login_retry_after, 0, 100000)},
      {"fault-refuse-login-count", FaultIntSetter(&FaultConfig::refuse_login_count, 0, 1000000)},
      {"fault-delivery-delay-ms", FaultIntSetter(&FaultConfig::delivery_delay_ms, 0, 600000)},
      {"fault-ice-ttl-seconds", FaultIntSetter(&FaultConfig::ice_ttl_seconds, 0, 600)},
      {"fault-withhold-password-change-replies-after",
       FaultIntSetter(&FaultConfig::withhold_password_change_replies_after, 0, 1000000)},
  };
  return options;
}

// Returns a reference into the config, so Apply can switch the flag either way through one table
// entry.
bool& FaultFlag(ServerConfig& c, bool FaultConfig::*member) { return c.fault.*member; }

// Options without a value: on when named, or set by "true"/"1" and
// "false"/"0" (as configuration files write them).
const std::map<std::string, std::function<bool&(ServerConfig&)>>& FlagOptions() {
  static const std::map<std::string, std::function<bool&(ServerConfig&)>> flags = {
      {"no-web-client", [](ServerConfig& c) -> bool& { return c.no_web_client; }},
      {"fault-withhold-pongs", [](ServerConfig& c) -> bool& { return FaultFlag(c, &FaultConfig::withhold_pongs); }},
      {"fault-duplicate-delivery",
       [](ServerConfig& c) -> bool& { return FaultFlag(c, &FaultConfig::duplicate_delivery); }},
  };
  return flags;
}

// Sets one option from either source. An absent value differs from an empty one: "--port" at the
// end of the line has none and is told it needs one, while "--port=" has an empty one that the
// setter refuses. On failure *error holds a message without the file position, which ApplyFile
// adds.
bool Apply(ServerConfig& config, const std::string& name, const std::optional<std::string>& value,
           std::string* error) {
  // Flags are looked up first because they are the options that may come without a value.
  if (auto flag = FlagOptions().find(name); flag != FlagOptions().end()) {
    if (value && *value != "true" && *value != "1") {
      if (*value == "false" || *value == "0") {
        // Lets a later "--no-web-client=false" undo a flag that a configuration file turned on.
        flag->second(config) = false;
        return true;
      }
      *error = "--" + name + " takes no value";
      return false;
    }
    flag->second(config) = true;
    return true;
  }
  auto option = ValueOptions().find(name);
  if (option == ValueOptions().end()) {
    *error = "unknown option --" + name;
    return false;
  }
  if (!value) {
    *error = "--" + name + " needs a value";
    return false;
  }
  std::string detail;
  // Setters that know more, such as the one for the secret file, fill detail; for the others the
  // option name has to do.
  if (!option->second(config, *value, &detail)) {
    *error = detail.empty() ? "invalid value for --" + name : detail;
    return false;
  }
  return true;
}

// Applies the lines in order and stops at the first bad one, with path and line number before the
// message. Lines above it have already changed config, which the caller then drops.
bool ApplyFile(ServerConfig& config, const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read configuration file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    // Comments are recognised only at the start of a line; in "port = 9099 # main" the tail
    // belongs to the value and the number is refused.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    // Without "=", eq is npos and substr takes the whole line, so "no-web-client" alone works as a
    // flag. Names carry no leading dashes here.
    std::string name = Trim(line.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string::npos) value = Trim(line.substr(eq + 1));
    // A file that could name another could also name itself and recurse without end, so "config"
    // is refused before Apply sees it.
    if (name == "config" || !Apply(config, name, value, error)) {
      if (name == "config") *error = "nested configuration files are not supported";
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns one of three outcomes: help set, an error text, or a config. main tests them in that
// order.
ParseResult ParseServerArgs(const std::vector<std::string>& args) {
  ParseResult result;
  ServerConfig config;
  // Read before the arguments, so --turn-secret-file replaces it. An empty variable counts as
  // unset.
  if (const char* secret = std::getenv("BRENNVALE_TURN_SECRET"); secret && *secret) {
    config.turn_secret = secret;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes effect when reached: an error in an earlier argument is reported instead, and later
    // arguments are not read.
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (arg.rfind("--", 0) != 0) {
      result.error = "unexpected argument " + arg;
      return result;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=", so a value may contain more of them, as a URL query does.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (!FlagOptions().count(name) && i + 1 < args.size()) {
      value = args[++i];
    }
    // A file is applied at its place in the line: options after --config override it, and options
    // before it are overridden.
    bool ok = name == "config" ? (value ? ApplyFile(config, *value, &result.error)
                                        : (result.error = "--config needs a value", false))
                               : Apply(config, name, value, &result.error);
    if (!ok) return result;
  }
  // True when exactly one of the two is set. This and the TURN check wait until the loop is done,
  // so the order of the options does not matter.
  if (config.cert_file.empty() != config.key_file.empty()) {
    result.error = "--cert and --key go together";
    return result;
  }
  if (!config.turn_urls.empty() && config.turn_secret.empty()) {
    result.error = "--turn needs a shared secret (--turn-secret-file or BRENNVALE_TURN_SECRET)";
    return result;
  }
  result.config = std::move(config);
  return result;
}

// "config" and "help" are added by hand because ParseServerArgs handles them itself and neither
// table holds them.
std::vector<std::string> ServerOptionNames() {
  std::vector<std::string> names = {"config", "help"};
  for (const auto& [name, setter] : ValueOptions()) names.push_back(name);
  for (const auto& [name, flag] : FlagOptions()) names.push_back(name);
  return names;
}

// The defaults and names in this text are typed in, not taken from the tables or from
// ServerConfig, so a change there has to be repeated here. main prints it for --help and after a
// command-line error.
std::string ServerUsage() {
  return R"(Usage: brennvale_signal_server [options]

  --listen ADDRESS              address to listen on (default 0.0.0.0)
  --port PORT                   port (default 9099; 0 picks a free one)
  --cert FILE --key FILE        PEM certificate chain and private key; without
                                them a self-signed pair is made and its
                                SHA-256 fingerprint printed
  --heartbeat-seconds N         server pings and the interval announced to
                                clients (20 or 60 reach them; 0 off; default 20)
  --stun URL                    STUN server handed out (repeatable)
  --turn URL                    TURN server handed out (repeatable)
  --turn-secret-file FILE       shared secret for TURN credentials (or the
                                environment variable BRENNVALE_TURN_SECRET)
  --turn-ttl-seconds N          lifetime of TURN credentials (default 21600)
  --reconnect-ttl-seconds N     lifetime of reconnect tokens (default 604800)
  --max-message-bytes N         largest message accepted (default 1048576)
  --messages-per-second R       sustained message rate per connection (50)
  --message-burst N             burst allowance per connection (200)
  --routed-bytes-per-second N   bytes per second one connection may have
                                routed to its peers (131072)
  --routed-burst-bytes N        burst allowance of routed bytes (393216)
  --login-timeout-ms N          time a new connection has to log in (10000)
  --max-device-bindings N       device IDs whose device key is remembered (65536);
                                when full, only a device offline longer than
                                the reconnect lifetime gives way to a new one
  --max-remembered-ids N        offline IDs whose password is remembered, each
                                for the reconnect lifetime after its logout
                                (65536); when full, new IDs with a password
                                are refused
  --new-bindings-per-hour N     new IDs one address (IPv6: its /64) may bind to
                                a device key or a password, per hour (60;
                                0 off); refused with CREDENTIAL_RATE_LIMITED
  --new-binding-burst N         of those, how many at once (30)
  --max-auth-failures N         wrong passwords per address and ID per auth
                                window (5)
  --max-id-auth-failures N      wrong passwords per ID from all addresses per
                                auth window (20; 0 off). Past either limit every
                                password check of that ID (joins, logins of an
                                offline ID, a first device key) is refused with
                                AUTHENTICATION_THROTTLED and retry_after, the
                                right password too, until the window moves on
  --auth-window-seconds N       the window of both failure limits (60)
  --web-client-root DIR         serve the web client (index.html and its files)
                                from DIR at "/" on the same port; default: the
                                copy installed beside the server
  --no-web-client               serve no web client: "/" is refused like any
                                other request that is not an upgrade
  --config FILE                 read "name = value" lines with the names above
  --help                        print this text and exit

Only RFC 6455 (version 13) opening handshakes are accepted; besides GET and
HEAD of the web client's files, every other request is answered with 426 (or
400 when malformed). Browsers load the web client only with a certificate
they trust: the self-signed one made without --cert and --key is refused. TLS 1.2 is offered with
ECDHE and AEAD ciphers only, besides TLS 1.3.

State is kept in memory only. An ID is bound to a device key, or remembered
with its password, by a login that proves its password or its reconnect
token; an ID the server does not know is bound by its first login. After a
restart the server knows no ID, so the first device key (or password) that
logs in to an ID takes it.

At the open-file limit (less 16 descriptors it keeps for itself) the server
closes the oldest connections that have not logged in to serve new ones, and
pauses accepting for 250 ms when there are none; it says so in its log once a
minute at most.

Fault knobs for tests:
  --fault-withhold-pongs        never answer client pings
  --fault-close-code CODE       close code for SIGUSR1 and --fault-close-after-ms
                                (default 1012; 1001 is sent as "Server shutdown")
  --fault-close-after-ms N      close each connection N ms after its login
  --fault-refuse-login-retry-after S   refuse logins as busy with retry_after S
  --fault-refuse-login-count N  refuse only the first N logins (0: all)
  --fault-delivery-delay-ms N   delay join deliveries to the host
  --fault-duplicate-delivery    deliver every join twice with one delivery id
  --fault-ice-ttl-seconds N     hand out ICE configurations that expire after N s
  --fault-withhold-password-change-replies-after N
                                apply every password change, but answer only
                                the first N (later replies are lost)
  --test-announcements FILE     publish the announcement catalog in FILE (JSON:
                                catalog_id, catalog_revision, items with id,
                                revision, updated_at, title, body) to clients
                                with announcement sync; read again at each login

SIGTERM or SIGINT closes every connection with 1001 "Server shutdown" and exits.
)";
}

}  // namespace brennvale::signal_server
