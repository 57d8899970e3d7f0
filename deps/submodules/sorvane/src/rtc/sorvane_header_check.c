/* Compiles the function interface as C to keep it free of C++. */
#include "rtc/sorvane.h"

int SorvaneHeaderCompilesAsC(void) {
  SorvaneSignalServerAddress address;
  SorvaneJoinFailure failure = SorvaneParseJoinFailure("", 0);
  return SorvaneParseSignalServerAddress("host", 4, &address) + failure.status;
}
