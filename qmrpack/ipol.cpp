#include "qmrpack/ipol.h"

namespace {

struct IpolSettings {
  int mode = IPOL_NORMAL;
  int weight = IPOL_EQUAL;
  float minimum = 0.5F;
};

IpolSettings& settings() {
  static IpolSettings s;
  return s;
}

}  // namespace

int Ipolmode(int mode) {
  if (mode == IPOL_NORMAL || mode == IPOL_ANTIALIASED) settings().mode = mode;
  return settings().mode;
}

const char* Ipolmode2str(int mode) {
  switch (mode) {
    case IPOL_NORMAL:
      return "normal";
    case IPOL_ANTIALIASED:
      return "antialiased";
    default:
      return "undefined";
  }
}

int Ipolweight(int method) {
  if (method == IPOL_EQUAL || method == IPOL_WEIGHTED) settings().weight = method;
  return settings().weight;
}

const char* Ipolweight2str(int method) {
  switch (method) {
    case IPOL_EQUAL:
      return "equal";
    case IPOL_WEIGHTED:
      return "weighted";
    default:
      return "undefined";
  }
}

float Ipolmin(float minimum) {
  if (minimum >= 0.0F) settings().minimum = minimum;
  return settings().minimum;
}

namespace qmrpack::detail {
void ipol_reset_state() { settings() = IpolSettings{}; }
}  // namespace qmrpack::detail
