# The transport half of the rtc layer: ICE on libnice, DTLS with a
# certificate fingerprint check, DTLS-SRTP, RFC 7983 demultiplexing, SCTP
# data channels over DTLS, tracks and the peer connection.
add_library(brennvale_datachannel_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/dtls_certificate.cc
  ${CMAKE_CURRENT_LIST_DIR}/dtls_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/srtp_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/sctp_dcep.cc
  ${CMAKE_CURRENT_LIST_DIR}/sctp_checksum.cc
  ${CMAKE_CURRENT_LIST_DIR}/sctp_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/data_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/ice_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/track.cc
)
target_include_directories(brennvale_datachannel_transport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(brennvale_datachannel_transport
  PUBLIC thread_annotations Threads::Threads brennvale_datachannel_media certificate_factory dep::openssl
    dep::nice dep::glib srtp_library
  PRIVATE dep::srtp2 dep::usrsctp)

add_library(brennvale_datachannel_transport_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/testing/datagram_pipe.cc)
target_link_libraries(brennvale_datachannel_transport_testing PUBLIC brennvale_datachannel_transport)
# The shared header-only helpers (testing/wait_until.h).
target_include_directories(brennvale_datachannel_transport_testing PUBLIC ${PROJECT_SOURCE_DIR})

bv_test(NAME brennvale_datachannel_transport_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dtls_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/srtp_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sctp_dcep_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sctp_checksum_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sctp_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ice_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_test.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing bv_testing dep::usrsctp
  TIMEOUT 120)

bv_fuzz(NAME brennvale_dcep_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_dcep_fuzz.cc
  DEPS brennvale_datachannel_transport)
bv_fuzz(NAME brennvale_dtls_record_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_record_fuzz.cc
  DEPS brennvale_datachannel_transport
  SEEDS dtls_fuzz_seeds)
bv_fuzz(NAME brennvale_srtcp_unprotect_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtcp_unprotect_fuzz.cc
  DEPS brennvale_datachannel_transport
  SEEDS srtcp_fuzz_seeds)
bv_fuzz(NAME brennvale_sctp_input_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_input_fuzz.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing dep::usrsctp)

# Built in the test tree as well: the helpers they use come from there.
bv_bench(NAME brennvale_datachannel_srtp_bench TEST_TREE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_transport_bench.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing dep::openssl)
bv_bench(NAME brennvale_datachannel_throughput_bench TEST_TREE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sctp_transport_bench.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing)

bv_test(NAME brennvale_datachannel_netns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_netns_test.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing bv_testing
  TIMEOUT 180
  RUN_SERIAL)

# Live peers in child processes: the system Chromium and aiortc.
bv_test(NAME brennvale_datachannel_peer_interop_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_interop_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/testing/live_peer.cc
    ${CMAKE_CURRENT_LIST_DIR}/testing/peer_judges.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing bv_testing dep::opus dep::openh264
  TIMEOUT 300
  RUN_SERIAL)
if(TARGET brennvale_datachannel_peer_interop_test)
  target_compile_definitions(brennvale_datachannel_peer_interop_test PRIVATE
    BV_AIORTC_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/testing/aiortc_peer.py"
    BV_AV1_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/deps/submodules/sorvane/src/media/fuzz_seeds/av1"
    BV_BROWSER_SDP_CHECK="${CMAKE_CURRENT_LIST_DIR}/testing/browser/sdp_check.mjs"
    BV_BROWSER_LIVE_PEER="${CMAKE_CURRENT_LIST_DIR}/testing/browser/live_peer.mjs")
endif()
bv_bench(NAME brennvale_datachannel_browser_bench TEST_TREE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_interop_bench.cc ${CMAKE_CURRENT_LIST_DIR}/testing/live_peer.cc
  DEPS brennvale_datachannel_transport brennvale_datachannel_transport_testing GTest::gtest)
if(TARGET brennvale_datachannel_browser_bench)
  target_compile_definitions(brennvale_datachannel_browser_bench PRIVATE
    BV_BROWSER_LIVE_PEER="${CMAKE_CURRENT_LIST_DIR}/testing/browser/live_peer.mjs")
endif()
