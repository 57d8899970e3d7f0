#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sorvane {

class ConnectionInterface;

// One unit of signalling work for the connection of one remote user, run
// on the ICE worker.
struct IceWorkMsg {
  enum Kind : int32_t {
    kRemoteJoined = 2,  // become the offerer
    kRemoteOffer = 3,
    kRemoteAnswer = 4,
    kRemoteCandidate = 5,
    kRemoteCandidateWithMid = 6,
  };

  int32_t kind = 0;
  std::string transmission_id;
  std::string remote_user_id;
  std::string candidate;
  std::string ufrag;
  std::string mid_candidate;
  std::string mid;
  std::string sdp;
  std::weak_ptr<ConnectionInterface> connection;  // set when queued
};

}  // namespace sorvane
